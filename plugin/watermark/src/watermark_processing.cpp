/*
 * Owns a watermark processor made for one chunk size and forwards the plugin's calls to it.
 * Construction looks up the factory for the build and frame count, creates the processor over this
 * object's settings and installs it in the base class. Starting runs the base first and then the
 * processor; stopping runs in the opposite order.
 */
#include "watermark/watermark_processing.h"

#include <stdexcept>

#include "api/host_log.h"
#include "api/host_services.h"

namespace watermark {

CWatermarkProcessing::CWatermarkProcessing(bool fileMode, const api::CParameters& parameters,
                                           std::int32_t frames, std::int32_t fileSeconds)
    : CWatermarkProcessing(fileMode, parameters, frames, fileSeconds, api::SelectedProcessorBuild()) {}

CWatermarkProcessing::CWatermarkProcessing(bool fileMode, const api::CParameters& parameters,
                                           std::int32_t frames, std::int32_t fileSeconds,
                                           api::ProcessorBuild build)
    : COrvaneProcessing(fileMode, parameters),
      stateSettings_(state_.settings, SettingsLock(), {}),
      build_(build),
      fileSeconds_(fileSeconds) {
    std::string missing;
    std::string detail;
    if (!api::CheckCpuSupport(missing, detail)) {
        PLUGIN_LOG(api::kMainLogger, logcore::kFatal)
            << " Your CPU is not supported (miss " << missing << ")";
    }
    try {
        CreateStages(frames);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so a processor
        // already installed when SetFileModeSeconds fails has to be released here.
        ReleaseProcessor();
        throw;
    }
}

CWatermarkProcessing::~CWatermarkProcessing() {
    // Deleted without StopUpdate: no tick, watch or metadata call may reach a released processor.
    StopUpdate();
    ReleaseProcessor();
}

void CWatermarkProcessing::ReleaseProcessor() noexcept {
    if (framework::IProcessor* processor = Processor()) {
        processor->Release();
        // Clearing the pointer makes a second release a no-op and lets StopUpdate see that no
        // processor is left.
        InstallProcessor(nullptr);
    }
}

void CWatermarkProcessing::CreateStages(std::int32_t frames) {
    SetFramesPerChunk(frames);
    const ProcessorFactory create = FindProcessorFactory(build_, frames);
    // Thrown before anything is installed, so the cleanup in the constructor then finds no
    // processor to release.
    if (create == nullptr) throw std::runtime_error("CreateStages with unsupported IO Frame Count");
    InstallProcessor(create(*this, state_.settings));
    // The creation checked and logged FILE_MODE once; this is its value.
    if (fileSeconds_ > 0) WatermarkProcessor().SetFileModeSeconds(fileSeconds_);
}

bool CWatermarkProcessing::IsActive() {
    return WatermarkProcessor().IsActive();
}

framework::DelayFraction CWatermarkProcessing::GetEstimatedDelay(const std::string&) {
    return WatermarkProcessor().GetEstimatedDelay();
}

bool CWatermarkProcessing::IsOperating() {
    return WatermarkProcessor().IsOperating();
}

bool CWatermarkProcessing::StartUpdate(std::shared_ptr<api::CHostServices> services) {
    // A refusal by the base leaves the processor unstarted. The services are passed on by move
    // only in the second call, as the first still needs them intact.
    if (!COrvaneProcessing::StartUpdate(services)) return false;
    return WatermarkProcessor().StartUpdate(std::move(services));
}

void CWatermarkProcessing::StopUpdate() {
    // The processor stops before the base, and the null test allows a stop with none installed.
    // The destructor repeats this call, so stopping twice must be harmless.
    if (framework::IProcessor* processor = Processor()) processor->StopUpdate();
    COrvaneProcessing::StopUpdate();
}

std::int32_t CWatermarkProcessing::ForcePluginState(std::int32_t state) {
    WatermarkProcessor().ForcePluginState(state);
    // The result is 1 whatever state was given.
    return 1;
}

std::int32_t CWatermarkProcessing::Terminate() {
    return WatermarkProcessor().Terminate();
}

std::vector<framework::MetadataInfo> CWatermarkProcessing::GetMetadataInfoList() {
    return {};
}

framework::CJsonResult CWatermarkProcessing::WriteStateSettings(framework::JsonValue& document) {
    return stateSettings_.WriteStateSettings(document);
}

framework::CJsonResult CWatermarkProcessing::ApplyStateSettings(const framework::JsonValue& settings,
                                                                bool synchronize, bool& changed) {
    return stateSettings_.ApplyStateSettings(settings, synchronize, changed);
}

}  // namespace watermark
