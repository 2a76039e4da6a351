#pragma once
// WAV record file writer: a RIFF/WAVE header with placeholder sizes at Open, raw PCM appended by
// Write, both sizes completed at Close. A PCM format chunk up to 16 bits, an extensible one above.
// [caller-thread] one writer per file, used by one thread at a time.

#include <cstdint>
#include <cstdio>

namespace AudioWM {

class IWavPcmMuxer {
  public:
    virtual ~IWavPcmMuxer() = default;
    // 0 ok, 1 null path, 3 the file cannot be created (it is never reached through a symbolic
    // link) or the header cannot be written.
    virtual int32_t Open(const char* path, int16_t channels, int32_t sampleRate, int16_t bitsPerSample) = 0;
    // 0 ok or no open file, 3 when the sizes cannot be completed; the file is closed either way.
    virtual int32_t Close() = 0;
    // 0 ok, 1 no open file, 3 the bytes could not all be written or would take the file past the
    // 32-bit RIFF size; in both failure cases the header is completed with what was written and
    // the file is closed, so the recording stays readable.
    virtual int32_t Write(const void* data, int32_t length) = 0;
};

class CWAVPCMMuxer final : public IWavPcmMuxer {
  public:
    static constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFu;

    CWAVPCMMuxer() = default;
    // maxRiffSize lowers the RIFF size limit, so that tests reach it without writing 4 GiB.
    explicit CWAVPCMMuxer(uint64_t maxRiffSize) : maxRiffSize_(maxRiffSize) {}
    // Completes and closes an open file, ignoring the result.
    ~CWAVPCMMuxer() override;
    CWAVPCMMuxer(const CWAVPCMMuxer&) = delete;
    CWAVPCMMuxer& operator=(const CWAVPCMMuxer&) = delete;

    int32_t Open(const char* path, int16_t channels, int32_t sampleRate, int16_t bitsPerSample) override;
    int32_t Close() override;
    int32_t Write(const void* data, int32_t length) override;

    bool IsOpen() const { return file_ != nullptr; }

  private:
    // Writes the two sizes and closes the file; false when positioning or writing failed.
    bool Finish();

    std::FILE* file_ = nullptr;
    uint32_t dataBytes_ = 0;
    uint32_t headerBytes_ = 0;
    uint64_t maxRiffSize_ = kMaxRiffSize;
};

// A new writer, or null when memory runs out.
IWavPcmMuxer* CreateWavPcmMuxer() noexcept;
// Destroys a writer made by CreateWavPcmMuxer (anything else is left alone) and stores null.
void ReleaseWavPcmMuxer(IWavPcmMuxer*& muxer) noexcept;

// Packs samples for recording: (16 -> 8) high byte as offset binary; (32 -> 17..24) the upper
// three bytes of each little-endian 4-byte container. Answers 0, or -1 for any other pair
// (nothing written). destination holds sampleCount x (targetBits <= 8 ? 1 : 3) bytes.
int32_t PackRecordSamples(int32_t sourceBits, int32_t targetBits, const void* source, uint8_t* destination,
                          int32_t sampleCount);

}  // namespace AudioWM
