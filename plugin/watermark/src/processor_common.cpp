/*
 * Connects the processor interface, which the processing object calls, to the shared
 * WatermarkProcessor in core_. Most methods forward to it; what is kept here is the preset
 * provider, the file seconds and the crossfade state that the chunk routine writes. Calls that
 * touch the core's configuration directly take its mutex first, while the steps for the audio
 * thread are noexcept forwards.
 */
#include "processor_common.h"

#include <cstring>

#include "api/host_log.h"
#include "api/parameters.h"
#include "api/preset_provider.h"
#include "watermark/watermark_processing.h"
#include "watermark/wrapper_binding.h"
#include "watermark/wm_state.h"

namespace watermark {

namespace {

// What the watermark processor uses of its processing object. Stage events stay off: the chunk
// entry does not tell the processor whether it holds the activity tracker, and a host setter may
// hold it meanwhile.
ProcessorContext ContextOf(CWatermarkProcessing& processing, WmSettings& settings,
                           api::ProcessorBuild build) {
    // Apart from the file mode flag, the context mostly carries addresses of objects owned by the
    // processing object or its caller, so these must outlive the core that is built from it.
    ProcessorContext context;
    context.parameters = &processing.Parameters();
    context.fileMode = processing.FileMode();
    context.reapplyRequested = &processing.ReapplyRequested();
    context.tracing = {&processing.ProcessActivity(), &processing.TraceName(), &processing.ChunkHoldsTrace()};
    context.settings = &settings;
    context.vu = &processing.State().vu;
    context.slot = &WrapperSlotOf(build);
    return context;
}

}  // namespace

IWatermarkProcessor::~IWatermarkProcessor() = default;

CProcessorCommon::CProcessorCommon(CWatermarkProcessing& processing, WmSettings& settings,
                                   api::ProcessorBuild build, std::int32_t frames)
    : processing_(processing),
      settings_(settings),
      build_(build),
      frames_(frames),
      core_(ContextOf(processing, settings, build), frames) {}

CProcessorCommon::~CProcessorCommon() = default;

void CProcessorCommon::BindPresetProvider(std::shared_ptr<api::CPreset_Provider> provider) {
    // The provider is just kept here, which shares its ownership; the core is not told of it.
    provider_ = std::move(provider);
}

void CProcessorCommon::ApplySettings() {
    core_.ApplySettings();
}

void CProcessorCommon::ReloadState() {
    core_.ReloadState();
}

void CProcessorCommon::UpdateStatus() {
    core_.UpdateStatus();
}

framework::DelayFraction CProcessorCommon::GetEstimatedDelay() {
    return core_.GetEstimatedDelay();
}

bool CProcessorCommon::IsActive() {
    // Inactive needs both a finished fade to bypass and a last chunk that was not operating.
    // During MixFadingOut the processor is still active, so the fade can run to its end.
    return !(mixState_ == MixBypassed && !lastOperating_);
}

bool CProcessorCommon::IsOperating() {
    return core_.IsOperating();
}

void CProcessorCommon::SetFileModeSeconds(std::int32_t seconds) {
    fileModeSeconds_ = seconds;
    core_.SetFileSeconds(seconds);
}

std::int32_t CProcessorCommon::Terminate() {
    return core_.Terminate();
}

void CProcessorCommon::ForcePluginState(std::int32_t state) {
    core_.ForcePluginState(state);
}

void CProcessorCommon::SetEmbedderFolder(const std::string& folder) {
    // The folder is written into the controller's context under the processor mutex, so a holder
    // of that mutex does not see the string half changed.
    std::lock_guard<std::mutex> lock(core_.Mutex());
    core_.Controller().context.embedderFolder = folder;
}

bool CProcessorCommon::PublishedOutputInvalid() {
    std::lock_guard<std::mutex> lock(core_.Mutex());
    return core_.ConfigurationCopy().invalidOutput;
}

void CProcessorCommon::TakeOverConfiguration() noexcept {
    core_.TakeOverConfiguration();
}

void CProcessorCommon::PublishOutputInvalid() noexcept {
    core_.PublishInvalidOutput();
}

void CProcessorCommon::RunEmbedderPath(float* wet, const float* input) noexcept {
    core_.ProcessChunk(wet, input);
}

void CProcessorCommon::ReportInvalidInput() noexcept {
    // The level is tested first, so a disabled logger costs no record. The function is noexcept,
    // and an exception that left it would end the process; hence the catch.
    if (!api::LogEnabled(api::kAudioLogger, logcore::kWarn)) return;
    try {
        api::Log(api::kAudioLogger, logcore::kWarn, " Got invalid process input -> injecting silence");
    } catch (...) {
        // A record that cannot be written is lost; the chunk goes on.
    }
}

std::int32_t CProcessorCommon::ForcedStateNow() const noexcept {
    return core_.ForcedState();
}

bool CProcessorCommon::OperatingNow() const noexcept {
    return core_.IsOperating();
}

void LogProcessorCreation(api::ProcessorBuild build) {
    PLUGIN_LOG(api::kMainLogger, logcore::kVerb5)
        << "Vectorize using :" << ProcessorBuildInstructionSets(build);
    PLUGIN_LOG(api::kMainLogger, logcore::kVerb5)
        << "Active optimizations :" << api::CpuLevelName(api::GetCpuLevel());
}

}  // namespace watermark
