#pragma once
// WrapperEmbedder: one embedder handle of the wrapper library and its calls. The processor's
// per-start embedder object derives from it and receives the wrapper's events and audio.
//
// Every method passes the handle first and returns the wrapper's code unchanged (0 = success).
// Without a bound library, or without a handle, it calls nothing and answers a fixed code:
// 1 for the create calls (and Destroy without library), 2 otherwise, 21 for Finalize before a
// successful Initialize.
//
// Closing handshake: Finalize and Destroy set `closing` and wait (100 us sleeps) while the audio
// thread holds `busy`; the audio thread takes `busy` through AudioCall and leaves the wrapper
// alone once `closing` is set. So the two never use the handle at once, and after closing the
// audio thread makes no further call with it. The object is not reused after Finalize/Destroy.

#include <atomic>
#include <cstdint>

#include "watermark/tresilwrap_abi.h"
#include "watermark/wrapper_binding.h"

namespace watermark {

class WrapperEmbedder {
  public:
    // Every field 0; calls go through `slot` (the processor build's), which outlives the object.
    explicit WrapperEmbedder(const WrapperSlot& slot) noexcept : slot_(&slot) {}
    // Destroys the embedder when a handle is held and the library is bound. The derived part is
    // gone by then, so callbacks arriving from that destroy are dropped; a derived class that
    // needs them calls Destroy itself first (the processor does, at stop).
    virtual ~WrapperEmbedder();
    WrapperEmbedder(const WrapperEmbedder&) = delete;
    WrapperEmbedder& operator=(const WrapperEmbedder&) = delete;

    // [wrapper-thread] An event of this embedder (record valid during the call).
    virtual void OnEvent(const TresilWrapEvent& event) = 0;
    // [wrapper-thread] Watermarked audio, in the order added (samples valid during the call).
    virtual void OnAudio(const std::int32_t* samples, std::uint32_t bytes, std::uint64_t context) = 0;

    bool HasHandle() const noexcept { return handle_.load(std::memory_order_acquire) != 0; }
    bool IsInitialised() const noexcept {
        return HasHandle() && initialised_.load(std::memory_order_acquire) != 0;
    }
    bool IsLive() const noexcept { return live_ != 0; }
    bool IsClosing() const noexcept { return closing_.load() != 0; }
    // True once the destructor has begun: the trampolines no longer reach OnEvent/OnAudio.
    bool CallbacksDropped() const noexcept { return dropCallbacks_.load(std::memory_order_acquire); }

    // [config-thread] Create with the two folder texts; on 0 the handle is kept.
    REZUVEVA_Error CreateLiveEmbedder(const char* text1, const char* text2);
    REZUVEVA_Error CreateFileEmbedder(const char* text1, const char* text2);
    // [config-thread] Sets IsInitialised on 0.
    REZUVEVA_Error Initialize();
    // [config-thread] Closing handshake, then the wrapper's Finalize; *report is set to null first.
    REZUVEVA_Error Finalize(const char** report);
    // [config-thread] Closing handshake, then the destroy function of the kind created; the
    // handle field is 0 afterwards.
    REZUVEVA_Error Destroy();

    // [config-thread]
    REZUVEVA_Error SetBitsPerSample(std::int32_t bits);
    REZUVEVA_Error SetChannels(std::int32_t count);
    REZUVEVA_Error GetChannelNameList(const char* const** names, std::uint32_t* count, void* reserved);
    REZUVEVA_Error GetChannelNameIDList(const char* const** names, const std::uint64_t** ids,
                                        std::uint32_t* count);
    REZUVEVA_Error SetChannelName(const char* name);
    REZUVEVA_Error EnableRecord(std::uint32_t enable, const char* folder, std::uint32_t options);
    REZUVEVA_Error SetThreadCPUAffinity(std::uint32_t thread, std::uint64_t mask, std::uint32_t group);
    REZUVEVA_Error SetThreadPriority(std::uint32_t thread, std::int32_t priority, std::uint32_t policy);
    REZUVEVA_Error AddMetadata(const char* text);
    REZUVEVA_Error SetFileOffset(double offset);
    REZUVEVA_Error SetUniqueContentId(const char* id);
    REZUVEVA_Error SetMetadataFilePath(const char* path, std::uint32_t format, void* reserved);
    REZUVEVA_Error SetFileDuration(std::int64_t duration);
    REZUVEVA_Error SetReportPath(const char* folder);
    REZUVEVA_Error SetInputFileName(const char* name);
    REZUVEVA_Error SetReportStatus(std::uint8_t completed, std::uint8_t send);
    REZUVEVA_Error SendReport(const char* report, std::int32_t code);

    // [audio-thread] Only inside an admitted AudioCall. No allocation.
    REZUVEVA_Error AddAudioBuffer(const std::int32_t* samples, std::uint32_t bytes, std::uint64_t context);
    REZUVEVA_Error ResynchronizeTimecode();

    // [audio-thread] The audio side of the closing handshake: holds `busy` for its lifetime and is
    // admitted when `closing` was not set after `busy` was taken. Never waits.
    class AudioCall {
      public:
        explicit AudioCall(WrapperEmbedder& embedder) noexcept : embedder_(embedder) {
            embedder_.busy_.exchange(1);
            admitted_ = embedder_.closing_.load() == 0;
        }
        ~AudioCall() { embedder_.busy_.exchange(0); }
        AudioCall(const AudioCall&) = delete;
        AudioCall& operator=(const AudioCall&) = delete;
        bool admitted() const noexcept { return admitted_; }

      private:
        WrapperEmbedder& embedder_;
        bool admitted_ = false;
    };

  private:
    REZUVEVA_Error Create(bool live, const char* text1, const char* text2);
    // Sets `closing`, then waits while the audio thread holds `busy`.
    void CloseHandshake() noexcept;
    // The bound library when a handle is held too, else null.
    const WrapperLibrary* Bound() const noexcept;

    std::atomic<std::uint8_t> closing_{0};
    std::atomic<std::uint8_t> busy_{0};
    std::atomic<TresilWrapHandle> handle_{0};
    std::atomic<std::uint8_t> initialised_{0};
    std::uint8_t live_ = 0;
    std::atomic<bool> dropCallbacks_{false};
    const WrapperSlot* slot_;
};

// Plain C callbacks handed to the create functions; `user` is the WrapperEmbedder. An exception
// out of OnEvent/OnAudio is swallowed here: none may reach the wrapper.
extern "C" void EventTrampoline(void* user, const TresilWrapEvent* event);
extern "C" void AudioTrampoline(void* user, const std::int32_t* samples, std::uint32_t bytes,
                                std::uint64_t context);

}  // namespace watermark
