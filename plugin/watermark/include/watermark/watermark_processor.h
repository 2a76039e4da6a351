#pragma once
// WatermarkProcessor: the per-instance watermarking work behind a processor build: the processor
// mutex, the EmbedderController, the configuration copy and the audio copy of EmbedderState with
// the pending hand-over between them, and the forced plug-in state.
//
// Names: ProcessChunk here is the audio path of one chunk (what the processor build calls its
// RunAudioPath); the build's own per-chunk core (checked input, forced state, crossfade) calls
// TakeOverConfiguration first, then ProcessChunk, then PublishInvalidOutput.
//
// Threads: configuration, status and delay [config-thread] hold the mutex for their whole run and
// may block in wrapper calls. The audio side [audio-thread] only try-locks it, works on the audio
// copy alone, and allocates nothing unless it logs (audio-path logger only).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/processor.h"
#include "watermark/embedder_controller.h"

namespace watermark {

// Constants of a chunk size F: the refill target R = F x (ceil(512 / F) + 1) frames and the
// output thresholds 2560 + R (live) and 2560 (file mode) frames.
constexpr std::int32_t RefillFrames(std::int32_t frames) noexcept {
    return frames * ((512 + frames - 1) / frames + 1);
}
inline constexpr std::int32_t kFileModeThreshold = 2560;
constexpr std::int32_t OutputThreshold(std::int32_t frames, bool fileMode) noexcept {
    return fileMode ? kFileModeThreshold : kFileModeThreshold + RefillFrames(frames);
}
// The largest chunk of any build, in frames.
inline constexpr std::int32_t kMaxChunkFrames = 256;

// Sample conversions of the wrapper's 32-bit format (full scale 2^29).
inline constexpr float kToWrapperScale = 536870912.0f;
inline constexpr float kFromWrapperScale = 1.0f / 536870912.0f;
// One float value as the wrapper receives it: scaled, clamped to the 32-bit range that a float
// can hold, truncated toward zero.
std::int32_t ToWrapperSample(float value) noexcept;

class WatermarkProcessor {
  public:
    // `frames` is one of the builds' chunk sizes (at most kMaxChunkFrames).
    WatermarkProcessor(const ProcessorContext& context, std::int32_t frames);
    // Releases both copies' links (the last owner ends the embedder); no CloseLink.
    ~WatermarkProcessor();
    WatermarkProcessor(const WatermarkProcessor&) = delete;
    WatermarkProcessor& operator=(const WatermarkProcessor&) = delete;

    // ---- [config-thread], under the mutex ----
    // A state was loaded: the settings are applied (which also hands the configuration copy to
    // the audio thread's next chunk, changed or not).
    bool ReloadState();
    // Copies the forced state into the controller, runs ConfigureAndStart, sets pending. False
    // when the configuration was refused (nothing changed, pending not set).
    bool ApplySettings();
    // Copies the forced state into the controller and fills the status record.
    void UpdateStatus();
    framework::DelayFraction GetEstimatedDelay();
    // True when `on` is false in the configuration copy, else when its link holds a handle.
    bool IsReady();
    // CloseLink of the configuration copy (not aborted): 0, or -1 when a step failed.
    std::int32_t Terminate();

    // ---- [any-thread] ----
    void SetFileSeconds(std::int32_t seconds) noexcept { controller_.fileSeconds = seconds; }
    void ForcePluginState(std::int32_t state) noexcept { forcedState_.store(state); }
    std::int32_t ForcedState() const noexcept { return forcedState_.load(); }
    // The settings' `on` as last applied.
    bool IsOperating() const noexcept { return operating_.load(std::memory_order_relaxed); }
    std::int32_t Frames() const noexcept { return frames_; }

    // ---- [audio-thread] ----
    // When the mutex is free and a configuration is pending, copies it into the audio copy.
    void TakeOverConfiguration() noexcept;
    // The audio path of one chunk: `output` (2F floats) is always fully written; `input` is read
    // only; may not alias `output`.
    void ProcessChunk(float* output, const float* input) noexcept;
    // On every third chunk that gets the mutex: the audio copy's invalidOutput into the
    // configuration copy.
    void PublishInvalidOutput() noexcept;

    // Test and wiring access.
    std::mutex& Mutex() noexcept { return mutex_; }
    EmbedderController& Controller() noexcept { return controller_; }
    EmbedderState& ConfigurationCopy() noexcept { return configuration_; }
    const EmbedderState& AudioCopy() const noexcept { return audio_; }

  private:
    // The stages of one chunk on an admitted, initialised link, in this order; a failed
    // resynchronisation ends the chunk before its audio is exchanged. [audio-thread]
    void RunLinkStages(EmbedderLink& link, float* output, const float* input) noexcept;
    // Once per capture window: the audio thread's priority, the pro-audio wish and the affinity
    // that the embedder's threads take over.
    void CaptureThreadSettings(EmbedderLink& link, std::int64_t nowNs) noexcept;
    // Once per check interval (live, unless the channel disables it): resynchronises when the
    // regular interval has passed or the wall clock drifted from the frames sent. False after a
    // resynchronisation error.
    bool CheckResynchronisation(EmbedderLink& link) noexcept;
    // Replaces the output with watermarked audio once enough came back, with the bypass of an
    // underrun until the refill target (live) or a bounded wait (file mode).
    void PullOutput(EmbedderLink& link, float* output, std::int64_t nowNs) noexcept;
    // Hands the input to the wrapper and keeps the sent and available frame counts.
    void PushInput(EmbedderLink& link, const float* input) noexcept;
    void Resynchronise(EmbedderLink& link, bool& syncError) noexcept;

    std::mutex mutex_;
    EmbedderController controller_;
    bool pending_ = false;
    std::int32_t publishCountdown_ = 0;
    EmbedderState audio_;
    EmbedderState configuration_;
    std::atomic<std::int32_t> forcedState_{0};
    std::atomic<bool> operating_{false};
    const std::int32_t frames_;
    const std::int32_t refill_;
    const std::int32_t threshold_;
    alignas(64) std::int32_t toWrapper_[2 * kMaxChunkFrames] = {};
};

}  // namespace watermark
