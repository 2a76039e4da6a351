/*
 * Runs audio chunks through a watermark link and maintains the link's configuration. Control calls
 * work on configuration_ under mutex_; the audio path keeps its own copy in audio_ and merely
 * tries that mutex, so a slow settings change does not hold it up. ApplySettings marks a
 * configuration pending, TakeOverConfiguration copies it across, and PublishInvalidOutput carries
 * the output check back. ProcessChunk writes a fallback output, lets watermarked samples replace
 * it when enough are queued, then hands the input to the link.
 */
#include "watermark/watermark_processor.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "api/host_log.h"
#include "logcore/record.h"
#include "platform/threads.h"

namespace watermark {
namespace {

// The three windows are 1, 5 and 60 seconds with one millisecond added to each.
constexpr std::int64_t kCaptureWindowNs = 1'001'000'000;
constexpr std::int64_t kUnderrunWindowNs = 5'001'000'000;
constexpr std::int64_t kResyncWindowNs = 60'001'000'000;
constexpr std::int32_t kMessagesPerWindow = 3;
// Equals one second of audio at kSampleRate.
constexpr std::int32_t kFramesPerCheck = 48000;
constexpr std::int64_t kRegularResyncSeconds = 43200;
constexpr double kDriftSeconds = 10.0;
constexpr REZUVEVA_Error kResyncNotAllowed = 81;
constexpr std::int64_t kFramesForOutputCap = 2'147'483'646;  // 2^31 - 2
constexpr auto kFileModeWait = std::chrono::milliseconds(100);
constexpr std::int32_t kSampleRate = 48000;
constexpr float kLargestSample = 2147483520.0f;  // the largest float below 2^31
constexpr float kSmallestSample = -2147483648.0f;

#define AUDIO_LOG(severity) PLUGIN_LOG(api::kAudioLogger, (severity))

void CopyTakenOver(EmbedderState& audio, const EmbedderState& configuration) noexcept {
    // Only what the audio path reads: texts and lists would allocate on the audio thread.
    audio.on = configuration.on;
    audio.active = configuration.active;
    audio.link = configuration.link;
    audio.silentOnError = configuration.silentOnError;
    audio.proAudio = configuration.proAudio;
    audio.affinity = configuration.affinity;
}

}  // namespace

// Scales a float sample to a 32-bit integer, clamping what lies outside the range, since
// converting an out-of-range float is undefined.
std::int32_t ToWrapperSample(float value) noexcept {
    float scaled = value * kToWrapperScale;
    // NaN is the one value unequal to itself. It would pass both clamps below, because comparisons
    // with it are false.
    if (scaled != scaled) scaled = 0.0f;
    // Floats just below 2^31 are 128 apart, so the limit is 2147483648 - 128 = 2147483520; the
    // next float up would no longer fit an int32.
    if (scaled > kLargestSample) scaled = kLargestSample;
    if (scaled < kSmallestSample) scaled = kSmallestSample;
    return static_cast<std::int32_t>(scaled);
}

WatermarkProcessor::WatermarkProcessor(const ProcessorContext& context, std::int32_t frames)
    : controller_(context),
      frames_(frames),
      refill_(RefillFrames(frames)),
      threshold_(OutputThreshold(frames, context.fileMode)) {
    // PushInput later writes 2 * frames_ values to toWrapper_ without a check of its own, so a
    // count out of range ends the process here.
    if (frames <= 0 || frames > kMaxChunkFrames) std::abort();
}

WatermarkProcessor::~WatermarkProcessor() = default;

bool WatermarkProcessor::ReloadState() {
    return ApplySettings();
}

// Holds mutex_ while the link is configured and started; the audio path keeps its present copy
// meanwhile. If ConfigureAndStart fails, operating_ and pending_ stay as they were.
bool WatermarkProcessor::ApplySettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.forcedState.exchange(forcedState_.load());
    WmSettings& settings = *controller_.context.settings;
    if (!ConfigureAndStart(controller_, configuration_, settings)) return false;
    operating_.store(settings.on, std::memory_order_relaxed);
    pending_ = true;
    return true;
}

// Gathers configuration and link values into one StatusSource under the lock. Without a link, its
// link fields keep their defaults and no underrun watch is passed.
void WatermarkProcessor::UpdateStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.forcedState.exchange(forcedState_.load());
    const EmbedderState& s = configuration_;
    StatusSource source;
    source.forcedState = controller_.forcedState.load();
    source.hasLink = static_cast<bool>(s.link);
    source.active = s.active;
    source.channel = s.channel;
    source.channelId = s.channelId;
    source.channelNames = s.channelNames;
    source.invalidOutput = s.invalidOutput;
    source.channelKeyPresent = controller_.channelKeyPresent;
    UnderrunWatch* watch = nullptr;
    if (s.link) {
        source.linkStatus = s.link->linkStatus.load();
        source.hasHandle = s.link->HasHandle();
        source.watermarkId = s.link->watermarkId.load();
        source.underrunTotal = s.link->underrunTotal.load();
        // The watch is stored in the link, so its history belongs to that link's own underrun
        // count.
        watch = &s.link->underrunWatch;
    }
    FillStatusRecord(*controller_.context.vu, source, watch, controller_.Clock().steadyNow());
}

// The delay is the number of frames sent before PullOutput starts reading, as a reduced fraction
// of a second: a threshold of 7200 has divisor 2400 and gives 3/20, or 0.15 s. IsOperating runs
// with mutex_ held and must not lock it.
framework::DelayFraction WatermarkProcessor::GetEstimatedDelay() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsOperating()) return framework::kNoDelay;
    const EmbedderState& s = configuration_;
    if (!s.active || !s.link) return framework::kNoDelay;
    const tresil_status status = s.link->Status();
    if (status != tresil_status::Ready && status != tresil_status::Running) return framework::kNoDelay;
    const std::int32_t divisor = std::gcd(threshold_, kSampleRate);
    return framework::MakeDelay(threshold_ / divisor, kSampleRate / divisor);
}

bool WatermarkProcessor::IsReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A processor that is switched off counts as ready, as there is no handle to wait for.
    if (!configuration_.on) return true;
    return configuration_.link && configuration_.link->HasHandle();
}

std::int32_t WatermarkProcessor::Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return CloseLink(controller_, configuration_, false);
}

void WatermarkProcessor::TakeOverConfiguration() noexcept {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    // pending_ belongs to mutex_, so ownership is tested first. When the lock is busy the flag
    // stays set and a later call picks the configuration up.
    if (!lock.owns_lock() || !pending_) return;
    CopyTakenOver(audio_, configuration_);
    pending_ = false;
}

void WatermarkProcessor::PublishInvalidOutput() noexcept {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Publishes on every third call that gets the lock: the counter goes from 2 to 1 to 0 on two
    // calls, and the next one writes. Calls that miss the lock do not count.
    if (publishCountdown_ > 0) {
        --publishCountdown_;
        return;
    }
    publishCountdown_ = 2;
    configuration_.invalidOutput = audio_.invalidOutput;
}

// Asks the link to restart its timecode and sets syncError only for errors other than a refusal.
void WatermarkProcessor::Resynchronise(EmbedderLink& link, bool& syncError) noexcept {
    const StageScope scope(controller_.context.tracing, kStageResync);
    const std::int64_t now = controller_.WallSeconds();
    const REZUVEVA_Error code = link.ResynchronizeTimecode();
    if (code == 0) {
        // With framesSent at 0, the next accepted chunk records a new countStart, so drift is
        // measured afresh from there.
        link.framesSent = 0;
        link.countStart = 0;
        link.lastResync = now;
    } else if (code == kResyncNotAllowed) {
        // A refusal leaves lastResync and the counters alone, so a later check can ask again; the
        // limiter keeps the repeats from flooding the log.
        if (controller_.resyncLimiter.Allow(controller_.SteadyNanos(), kResyncWindowNs, 1)) {
            AUDIO_LOG(logcore::kWarn) << controller_.name << ": Resynch not allowed";
        }
    } else {
        AUDIO_LOG(logcore::kError) << controller_.name << ": Resynch error " << code << ": "
                                   << SdkErrorName(code);
        // SyncError is neither Ready nor Running, so ProcessChunk bypasses the link from the next
        // chunk on, and the zeroed count makes PullOutput wait for threshold_ again.
        link.SetStatus(tresil_status::SyncError);
        link.framesForOutput = 0;
        syncError = true;
    }
}

// Handles one interleaved stereo chunk. input and output must not overlap, because PullOutput
// writes output before PushInput reads input.
void WatermarkProcessor::ProcessChunk(float* output, const float* input) noexcept {
    const std::int32_t values = 2 * frames_;
    EmbedderState& audio = audio_;
    // The fallback is written first so that every later way out, such as an inactive link or an
    // underrun, leaves a complete chunk.
    if (audio.silentOnError) {
        for (std::int32_t i = 0; i < values; ++i)
            output[i] = 0.0f;
    } else {
        for (std::int32_t i = 0; i < values; ++i)
            output[i] = input[i];
    }

    {
        const StageScope process(controller_.context.tracing, kStageProcess);
        EmbedderLink* const link = audio.active ? audio.link.get() : nullptr;
        const tresil_status status = link != nullptr ? link->Status() : tresil_status::Off;
        if (link != nullptr && (status == tresil_status::Ready || status == tresil_status::Running)) {
            // The guard object stays alive through RunLinkStages, so its admission spans the whole
            // use of the link. A refused call leaves the fallback in place.
            const WrapperEmbedder::AudioCall call(*link);
            if (call.admitted() && link->IsInitialised()) RunLinkStages(*link, output, input);
        }
    }

    // One sum replaces a test per sample: an infinity or NaN anywhere makes it non-finite, and
    // opposite infinities add up to NaN.
    float sum = 0.0f;
    for (std::int32_t i = 0; i < values; ++i)
        sum += output[i];
    audio.invalidOutput = !std::isfinite(sum);
}

void WatermarkProcessor::RunLinkStages(EmbedderLink& link, float* output, const float* input) noexcept {
    // One reading of the clock serves every limiter of the chunk.
    const std::int64_t nowNs = controller_.SteadyNanos();
    CaptureThreadSettings(link, nowNs);
    // A failed resynchronisation drops the chunk for the link: nothing is read and nothing is
    // sent.
    if (!CheckResynchronisation(link)) return;
    PullOutput(link, output, nowNs);
    PushInput(link, input);
}

// Refreshes the thread settings stored in the link, limited to one pass per capture window.
void WatermarkProcessor::CaptureThreadSettings(EmbedderLink& link, std::int64_t nowNs) noexcept {
    if (!controller_.captureLimiter.Allow(nowNs, kCaptureWindowNs, 1)) return;
    const bool fileMode = controller_.fileMode;
    platform::IThreadControl& threads = platform::threadControl();
    int priority = 0;
    if (!threads.getPriority(priority)) priority = 0;
    link.threadPriority.store(priority, std::memory_order_relaxed);
    link.useProAudio.store(!fileMode && audio_.proAudio, std::memory_order_relaxed);
    std::uint64_t mask = 0;
    // A positive affinity is used directly as the mask, a negative one asks the thread control,
    // and zero or a failed query gives mask 0. File mode also stores 0.
    if (!fileMode) {
        if (audio_.affinity > 0) {
            mask = static_cast<std::uint64_t>(audio_.affinity);
        } else if (audio_.affinity < 0 && !threads.getAffinity(mask)) {
            mask = 0;
        }
    }
    link.threadAffinity.store(mask, std::memory_order_relaxed);
}

bool WatermarkProcessor::CheckResynchronisation(EmbedderLink& link) noexcept {
    if (controller_.fileMode || link.resyncDisabled.load(std::memory_order_relaxed)) return true;
    link.resyncCounter += frames_;
    // With chunks of 512 frames the check runs at the 94th, when the counter reaches 48128; the
    // surplus of 128 is discarded.
    if (link.resyncCounter < kFramesPerCheck) return true;
    link.resyncCounter = 0;
    bool syncError = false;
    const StageScope check(controller_.context.tracing, kStageCheckResync);
    const std::int64_t now = controller_.WallSeconds();
    if (now - link.lastResync >= kRegularResyncSeconds) {
        AUDIO_LOG(logcore::kInfo) << controller_.name << " regular resynch (" << kRegularResyncSeconds / 3600
                                  << " hours)";
        Resynchronise(link, syncError);
    } else if (link.framesSent != 0) {
        const double elapsed = static_cast<double>(now - link.countStart);
        // Integer division gives whole seconds, matching the wall clock's unit: 1000000 frames
        // count as 20 s, and with 31 s elapsed the drift of 11 s triggers a resynchronisation.
        const double sent = static_cast<double>(link.framesSent / kSampleRate);
        const double drift = elapsed - sent;
        if (std::fabs(drift) >= kDriftSeconds) {
            AUDIO_LOG(logcore::kInfo)
                << controller_.name << " time drifted or changed (" << drift << " sec), resynch";
            Resynchronise(link, syncError);
        }
    }
    return !syncError;
}

void WatermarkProcessor::PullOutput(EmbedderLink& link, float* output, std::int64_t nowNs) noexcept {
    // Holds reading back until threshold_ frames have been accepted, which builds the reserve that
    // GetEstimatedDelay reports.
    if (link.Status() != tresil_status::Running || link.framesForOutput < threshold_) return;
    const std::uint32_t chunkValues = static_cast<std::uint32_t>(2 * frames_);
    const std::uint32_t refillValues = static_cast<std::uint32_t>(2 * refill_);
    const StageTracing& tracing = controller_.context.tracing;
    bool read = false;
    if (controller_.fileMode) {
        if (link.Fill() < chunkValues) {
            const StageScope waiting(tracing, kStageWaiting);
            std::unique_lock<std::mutex> wait(link.waitMutex);
            // The predicate covers early wake-ups and data that arrived before the wait began.
            // After 100 ms without a full chunk, the fallback output stands.
            link.waitCondition.wait_for(wait, kFileModeWait, [&] { return link.Fill() >= chunkValues; });
        }
        if (link.Fill() >= chunkValues) {
            read = true;
        } else {
            AUDIO_LOG(logcore::kError) << controller_.name << ": Waiting Tresil packet FAILED";
        }
    } else if (!link.bypass) {
        if (link.Fill() >= chunkValues) {
            read = true;
        } else {
            // Starts a bypass in which chunks keep the fallback. It ends at refillValues, not at
            // the first full chunk, so a slow supply does not switch back and forth.
            link.bypass = true;
            const std::int64_t total = link.underrunTotal.fetch_add(1) + 1;
            if (controller_.underrunLimiter.Allow(nowNs, kUnderrunWindowNs, kMessagesPerWindow)) {
                AUDIO_LOG(logcore::kWarn)
                    << controller_.name << ": Tresil underrun, bypass until refill (total " << total << ")";
            }
        }
    } else if (link.Fill() >= refillValues) {
        // Without the trim, whatever gathered beyond refillValues would remain as extra delay.
        link.TrimTo(refillValues);
        link.bypass = false;
        if (controller_.refillLimiter.Allow(nowNs, kUnderrunWindowNs, kMessagesPerWindow)) {
            AUDIO_LOG(logcore::kInfo) << controller_.name << ": Tresil queue refilled, resume";
        }
        read = true;
    }
    if (read) {
        const StageScope pulling(tracing, kStagePulling);
        link.Read(output, chunkValues, kFromWrapperScale);
    }
}

void WatermarkProcessor::PushInput(EmbedderLink& link, const float* input) noexcept {
    const std::int32_t values = 2 * frames_;
    REZUVEVA_Error code = 0;
    {
        const StageScope sending(controller_.context.tracing, kStageAddAudioBuffer);
        for (std::int32_t i = 0; i < values; ++i)
            toWrapper_[i] = ToWrapperSample(input[i]);
        // The length is in bytes, two channels of four bytes each: 512 frames make 4096.
        code = link.AddAudioBuffer(toWrapper_, static_cast<std::uint32_t>(8 * frames_),
                                   reinterpret_cast<std::uint64_t>(&controller_));
    }
    if (code != 0) {
        AUDIO_LOG(logcore::kError) << controller_.name << ": AddAudioBuffer error " << code << ": "
                                   << SdkErrorName(code);
        // The link is skipped from the next chunk on. Setting reapplyRequested, where there is
        // one, signals that the settings need applying again.
        link.SetStatus(tresil_status::WMError);
        link.framesForOutput = 0;
        if (controller_.context.reapplyRequested != nullptr) controller_.context.reapplyRequested->store(1);
    } else {
        // The first accepted chunk moves the link from Ready to Running, so PullOutput can act on
        // the following chunk at the earliest.
        link.SetStatus(tresil_status::Running);
        if (link.framesSent == 0) link.countStart = controller_.WallSeconds();
        link.framesSent += frames_;
        // Compares before adding, so the count stops below 2^31 instead of overflowing; it only
        // has to stay at or above threshold_.
        if (link.framesForOutput <= kFramesForOutputCap - frames_) link.framesForOutput += frames_;
    }
}

}  // namespace watermark
