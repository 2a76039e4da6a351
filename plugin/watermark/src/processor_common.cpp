#include "processor_common.h"

#include <cstring>

#include "api/host_log.h"
#include "api/parameters.h"
#include "api/preset_provider.h"
#include "watermark/watermark_processing.h"
#include "watermark/wm_state.h"

namespace watermark {

namespace {

// The configuration key that fixes the channel name for the instance.
constexpr const char* kChannelNameKey = "TRESIL_ChannelName";

std::string ConfiguredChannelName(const CWatermarkProcessing& processing) {
    return api::GetParameterText(processing.Parameters(), kChannelNameKey).value;
}

}  // namespace

IWatermarkProcessor::~IWatermarkProcessor() = default;

CProcessorCommon::CProcessorCommon(CWatermarkProcessing& processing, WmSettings& settings, api::ProcessorBuild build,
                                   std::int32_t frames)
    : processing_(processing), settings_(settings), build_(build), frames_(frames) {}

CProcessorCommon::~CProcessorCommon() = default;

void CProcessorCommon::BindPresetProvider(std::shared_ptr<api::CPreset_Provider> provider) {
    provider_ = std::move(provider);
}

void CProcessorCommon::ApplySettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingConfig_.on = settings_.on;
    const std::string fixed = ConfiguredChannelName(processing_);
    const std::string& channel = fixed.empty() ? settings_.channelname : fixed;
    std::memset(pendingConfig_.channelName, 0, sizeof pendingConfig_.channelName);
    std::memcpy(pendingConfig_.channelName, channel.data(),
                std::min(channel.size(), sizeof pendingConfig_.channelName - 1));
    pendingConfig_.forcedState = forcedState_.load();
    operating_.store(settings_.on);
    pending_ = true;
}

void CProcessorCommon::UpdateStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    WmVu& vu = processing_.State().vu;
    // No embedder yet: Off while `on` is false, Failed creating while it is true.
    tresil_status status = settings_.on ? tresil_status::CreateFail : tresil_status::Off;
    if (publishedOutputInvalid_) status = tresil_status::InvalidOutput;
    vu.status = status;
    vu.error = status != tresil_status::Off && status != tresil_status::Running && status != tresil_status::NotUsed;
    vu.display_error = vu.error && settings_.on;
    vu.cur_id = 0;
    vu.cur_channel.clear();
    vu.channels_name.clear();
    vu.showstatus = status != tresil_status::Running;
    vu.show.channelname = ConfiguredChannelName(processing_).empty();
}

framework::DelayFraction CProcessorCommon::GetEstimatedDelay() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing through delays nothing.
    return framework::kNoDelay;
}

bool CProcessorCommon::IsActive() { return !(mixState_ == MixBypassed && !lastOperating_); }

bool CProcessorCommon::IsOperating() { return operating_.load(); }

void CProcessorCommon::SetFileModeSeconds(std::int32_t seconds) { fileModeSeconds_ = seconds; }

std::int32_t CProcessorCommon::Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return 0;  // no embedder to stop
}

void CProcessorCommon::ForcePluginState(std::int32_t state) { forcedState_.exchange(state); }

bool CProcessorCommon::PublishedOutputInvalid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publishedOutputInvalid_;
}

void CProcessorCommon::TakeOverConfiguration() noexcept {
    if (!mutex_.try_lock()) return;  // a configuration call runs: keep the active one
    if (pending_) {
        active_ = pendingConfig_;
        pending_ = false;
    }
    mutex_.unlock();
}

void CProcessorCommon::PublishOutputInvalid() noexcept {
    if (!mutex_.try_lock()) return;
    if (publishCountdown_ > 0) {
        --publishCountdown_;
    } else {
        publishedOutputInvalid_ = outputInvalid_;
        publishCountdown_ = 2;
    }
    mutex_.unlock();
}

void CProcessorCommon::ReportInvalidInput() noexcept {
    if (!api::LogEnabled(api::kAudioLogger, logcore::kWarn)) return;
    try {
        api::Log(api::kAudioLogger, logcore::kWarn, " Got invalid process input -> injecting silence");
    } catch (...) {
        // A record that cannot be written is lost; the chunk goes on.
    }
}

std::int32_t CProcessorCommon::ForcedStateNow() const noexcept { return forcedState_.load(); }

bool CProcessorCommon::OperatingNow() const noexcept { return operating_.load(); }

void LogProcessorCreation(api::ProcessorBuild build) {
    PLUGIN_LOG(api::kMainLogger, logcore::kVerb5) << "Vectorize using :" << ProcessorBuildInstructionSets(build);
    PLUGIN_LOG(api::kMainLogger, logcore::kVerb5) << "Active optimizations :" << api::CpuLevelName(api::GetCpuLevel());
}

}  // namespace watermark
