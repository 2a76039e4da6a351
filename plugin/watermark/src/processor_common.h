#pragma once
// CProcessorCommon: what every processor build shares, compiled once for the lowest build:
// the processor mutex, the pending and active configuration, the forced state, the crossfade
// state and the configuration operations. The per-build part (builds/processor_build.h) adds
// the chunk routine, whose loops are compiled for the build's instruction sets, and calls the
// steps below for everything that takes the mutex or logs.
//
// The watermarking itself (embedder link, configuration, status, delay) is the shared
// WatermarkProcessor that this object owns and forwards to.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/cpu_level.h"
#include "watermark/processor.h"
#include "watermark/watermark_processor.h"

namespace api {
class CPreset_Provider;
}

namespace watermark {

class CWatermarkProcessing;
struct WmSettings;

// Crossfade states of the chunk routine.
enum MixState : std::int32_t {
    MixInitial = 0,
    MixFadingIn = 1,
    MixProcessed = 2,
    MixFadingOut = 3,
    MixBypassed = 4,
};

class CProcessorCommon : public IWatermarkProcessor {
  public:
    void BindPresetProvider(std::shared_ptr<api::CPreset_Provider> provider) override;
    void ApplySettings() override;
    void ReloadState() override;
    void UpdateStatus() override;
    framework::DelayFraction GetEstimatedDelay() override;
    bool IsActive() override;
    bool IsOperating() override;
    void SetFileModeSeconds(std::int32_t seconds) override;
    std::int32_t Terminate() override;
    void ForcePluginState(std::int32_t state) override;
    void SetEmbedderFolder(const std::string& folder) override;

    api::ProcessorBuild Build() const { return build_; }
    std::int32_t Frames() const { return frames_; }
    std::int32_t FileModeSeconds() const { return fileModeSeconds_; }
    MixState Mix() const { return static_cast<MixState>(mixState_); }
    float MixGain() const { return mixGain_; }
    bool PublishedOutputInvalid();
    // Test seam: holds the processor mutex as a configuration call would.
    std::mutex& ProcessorMutex() { return core_.Mutex(); }
    WatermarkProcessor& Core() { return core_; }

  protected:
    CProcessorCommon(CWatermarkProcessing& processing, WmSettings& settings, api::ProcessorBuild build,
                     std::int32_t frames);
    ~CProcessorCommon() override;

    // ---- steps of the chunk routine [audio-thread]: try-locks only, no allocation ----
    // Takes the pending configuration over when the mutex is free and one is pending.
    void TakeOverConfiguration() noexcept;
    // On the first chunk and then every third chunk that gets the mutex: the output test's flag.
    void PublishOutputInvalid() noexcept;
    // WARN " Got invalid process input -> injecting silence" through the audio-path logger.
    void ReportInvalidInput() noexcept;
    std::int32_t ForcedStateNow() const noexcept;
    bool OperatingNow() const noexcept;
    // The audio path of one chunk into `wet` (WatermarkProcessor::ProcessChunk).
    void RunEmbedderPath(float* wet, const float* input) noexcept;

    // Written by the audio thread only.
    float mixGain_ = 1.0f;
    std::int32_t mixState_ = MixInitial;
    bool lastOperating_ = false;

  private:
    CWatermarkProcessing& processing_;
    WmSettings& settings_;
    const api::ProcessorBuild build_;
    const std::int32_t frames_;
    std::int32_t fileModeSeconds_ = -1;
    std::shared_ptr<api::CPreset_Provider> provider_;
    WatermarkProcessor core_;
};

// Logs, when the main logger writes VERB5, the build's instruction sets and the CPU level in use.
void LogProcessorCreation(api::ProcessorBuild build);

}  // namespace watermark
