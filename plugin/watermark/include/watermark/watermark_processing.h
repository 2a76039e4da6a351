#pragma once
// CWatermarkProcessing: the watermark plug-in's processing object. It holds the model state
// (WmState) under the framework's settings lock, creates the processor of the build that the
// machine's CPU selects and of the instance's chunk size, and forwards the processor's queries.
//
// Threads as COrvaneProcessing. The processor pointer is never null between the end of the
// construction and the destruction.

#include <cstdint>
#include <string>

#include "api/cpu_level.h"
#include "api/parameters.h"
#include "framework/orvane_processing.h"
#include "watermark/processor.h"
#include "watermark/wm_state.h"
#include "watermark/wm_state_file.h"

namespace watermark {

class CWatermarkProcessing : public framework::COrvaneProcessing {
  public:
    // fileSeconds: the length of a file-mode run that the instance creation read from FILE_MODE
    // (0 or below: none given). Creates the processor of the selected build; throws
    // std::runtime_error("CreateStages with unsupported IO Frame Count") for another chunk size.
    CWatermarkProcessing(bool fileMode, const api::CParameters& parameters, std::int32_t frames,
                         std::int32_t fileSeconds = 0);
    // The same with the build given (tests of every build on this machine).
    CWatermarkProcessing(bool fileMode, const api::CParameters& parameters, std::int32_t frames,
                         std::int32_t fileSeconds, api::ProcessorBuild build);
    // Stops the update when it still runs, then releases the processor.
    ~CWatermarkProcessing() override;

    bool IsActive() override;
    framework::DelayFraction GetEstimatedDelay(const std::string& auxId) override;
    bool IsOperating() override;
    bool StartUpdate(std::shared_ptr<api::CHostServices> services) override;
    void StopUpdate() override;
    // Always 1.
    std::int32_t ForcePluginState(std::int32_t state) override;
    std::int32_t Terminate() override;
    void CreateStages(std::int32_t frames) override;
    std::vector<framework::MetadataInfo> GetMetadataInfoList() override;

    // The state store's view of the settings record (takes the settings lock).
    framework::CJsonResult WriteStateSettings(framework::JsonValue& document) override;
    framework::CJsonResult ApplyStateSettings(const framework::JsonValue& settings, bool synchronize,
                                              bool& changed) override;

    // The live state; read and written under SettingsLock().
    WmState& State() { return state_; }
    api::ProcessorBuild Build() const { return build_; }
    IWatermarkProcessor& WatermarkProcessor() const {
        return *static_cast<IWatermarkProcessor*>(Processor());
    }

  private:
    void ReleaseProcessor() noexcept;

    WmState state_;
    WmStateSettings stateSettings_;
    api::ProcessorBuild build_;
    std::int32_t fileSeconds_;
};

}  // namespace watermark
