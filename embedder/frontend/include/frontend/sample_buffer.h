#pragma once
// PCM container that crosses between the engine and the worker in both directions.

#include <cstddef>
#include <cstdint>

namespace AudioWM {

// Interleaved integer PCM with its frame count, channel count, container width and stamp.
// The stamp travels unchanged from an input buffer to the output buffer made from it.
class AWM_SampleBuffer {
  public:
    virtual ~AWM_SampleBuffer() = default;
    virtual void* GetData() = 0;
    virtual int32_t GetFrameCount() const = 0;
    // Does not reallocate: frames x channels x bytes per sample must stay within the allocation.
    virtual void SetFrameCount(int32_t frames) = 0;
    virtual int32_t GetChannelCount() const = 0;
    virtual void SetChannelCount(int32_t channels) = 0;
    // 2 or 4: 24-bit samples travel in 4-byte containers.
    virtual int32_t GetBytesPerSample() const = 0;
    virtual void SetStamp(int64_t stamp) = 0;
    virtual int64_t GetStamp() const = 0;
};

// Sample buffer that owns its memory (C heap, not cleared).
class AWM_SampleBufferAlloc final : public AWM_SampleBuffer {
  public:
    // type 0: 2-byte samples; type 1 or 2: 4-byte samples; any other type throws
    // std::runtime_error("Invalid stream type used"). A failed allocation throws std::bad_alloc.
    AWM_SampleBufferAlloc(int32_t type, int32_t frames, int32_t channels);
    ~AWM_SampleBufferAlloc() override;
    AWM_SampleBufferAlloc(const AWM_SampleBufferAlloc&) = delete;
    AWM_SampleBufferAlloc& operator=(const AWM_SampleBufferAlloc&) = delete;

    void* GetData() override { return data_; }
    int32_t GetFrameCount() const override { return frames_; }
    void SetFrameCount(int32_t frames) override { frames_ = frames; }
    int32_t GetChannelCount() const override { return channels_; }
    void SetChannelCount(int32_t channels) override { channels_ = channels; }
    int32_t GetBytesPerSample() const override { return bytesPerSample_; }
    void SetStamp(int64_t stamp) override { stamp_ = stamp; }
    int64_t GetStamp() const override { return stamp_; }

    // Bytes allocated at construction.
    std::size_t GetCapacityBytes() const { return capacityBytes_; }

  private:
    void* data_ = nullptr;
    int64_t stamp_ = 0;
    int32_t frames_ = 0;
    int32_t channels_ = 0;
    int32_t bytesPerSample_ = 0;
    std::size_t capacityBytes_ = 0;
};

}  // namespace AudioWM
