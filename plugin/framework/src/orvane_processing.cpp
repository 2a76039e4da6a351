/*
 * Runs the audio entries of a processing instance and connects its processor with settings, saved
 * state, metadata and auxiliary buffers. Both audio entries go through one template that
 * optionally traces the chunk, counts it for the rate check and calls the processor when there is
 * one. State calls go to the state store, which calls back into this object to reload the
 * processor. Calls that update the processor's status, settings or state are serialized by
 * settingsLock_, which the chunk path does not take.
 */
#include "framework/orvane_processing.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <map>
#include <new>

#include "api/host_log.h"
#include "api/host_services.h"
#include "api/host_io.h"
#include "api/instance_name.h"
#include "api/preset_provider.h"

namespace framework {

namespace {

constexpr std::int64_t kRateWindowNanos = 9'999'999'999;  // a window ends at 10 s or more
constexpr std::int64_t kStatusRefreshNanos = 15'999'999;  // at least 16 ms between refreshes
constexpr float kNominalRate = 48000.0f;
// The status has never been refreshed: the first unforced refresh always runs.
constexpr std::int64_t kNeverRefreshed = std::numeric_limits<std::int64_t>::min() / 2;

// A start or stop event of the chunk entry, naming the tracker's current activity (when any).
platform::TraceEvent ProcessEvent(const char* name, std::uint8_t opcode, const CTraceActivity& activity,
                                  std::string_view instName) {
    platform::TraceEvent event;
    event.name = name;
    event.level = kTraceLevel;
    event.keyword = kTraceKeywordProcess;
    event.opcode = opcode;
    if (!activity.Current().isZero()) event.activity = activity.Current();
    event.instName = instName;
    return event;
}

}  // namespace

void AuxOutputRecord::AlignedFree::operator()(float* buffer) const noexcept {
    ::operator delete (buffer, std::align_val_t{64});
}

// Works on its own copy of the parameters, so the null provider set below does not touch the
// caller's object. Missing or empty state names leave the store's defaults in force.
COrvaneProcessing::COrvaneProcessing(bool fileMode, const api::CParameters& parameters)
    : parameters_(api::CParameters::CopyForInstance(parameters)),
      fileMode_(fileMode),
      stateStore_(*this, *parameters_),
      lastStatusRefresh_(kNeverRefreshed),
      clock_(&platform::systemClock()) {
    // The copy keeps no provider: the instance hands one over with SetPresetProvider.
    parameters_->SetProvider(nullptr);

    const api::ParameterText header = api::GetParameterText(*parameters_, "LOG_HEADER");
    instanceName_ = header.found ? header.value : std::string(api::ThreadInstanceName());

    // Denormal samples would slow every chunk down; the previous mode is not restored.
    _mm_setcsr(_mm_getcsr() | 0x8040);

    const api::ParameterText stateName = api::GetParameterText(*parameters_, "STATE_FILENAME");
    if (stateName.found && !stateName.value.empty()) stateStore_.SetStateName(stateName.value);
    // This follows the state name on purpose: SetOnAirName refuses a name equal to the current
    // state name, while SetStateName makes no check in the other direction.
    const api::ParameterText onAirName = api::GetParameterText(*parameters_, "STATE_ONAIR");
    if (onAirName.found && !onAirName.value.empty()) stateStore_.SetOnAirName(onAirName.value);
    const api::ParameterBool readOnly = api::GetParameterBool(*parameters_, "STATE_RO");
    if (readOnly.found && readOnly.value) stateStore_.SetReadOnly(true);
}

COrvaneProcessing::~COrvaneProcessing() {
    for (AuxOutputRecord& record : auxOutputs_)
        record.buffer.reset();
    TearDownUpdate();
}

// ---- virtual operations of the base ----

bool COrvaneProcessing::IsActive() {
    return true;
}
DelayFraction COrvaneProcessing::GetEstimatedDelay(const std::string&) {
    return kNoDelay;
}
bool COrvaneProcessing::IsOperating() {
    // Goes through the virtual IsActive, so a class that overrides that one changes both answers.
    return IsActive();
}
void COrvaneProcessing::SetFramesPerChunk(std::int32_t frames) {
    framesPerChunk_ = frames;
}
bool COrvaneProcessing::HasStages() {
    return processor_.load() != nullptr;
}
std::int32_t COrvaneProcessing::ForcePluginState(std::int32_t) {
    return 0;
}
std::int32_t COrvaneProcessing::Terminate() {
    return 0;
}
std::vector<MetadataInfo> COrvaneProcessing::GetMetadataInfoList() {
    return {};
}
std::vector<AuxOutputRecord> COrvaneProcessing::GetAuxOutputs() {
    return {};
}

// ---- audio entries ----

std::int64_t COrvaneProcessing::SteadyNanos() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steadyNow().time_since_epoch())
        .count();
}

// Counts chunks from the first one on and, outside file mode, compares the measured sample rate
// with 48000 whenever a window of about ten seconds is full.
void COrvaneProcessing::ChunkBookkeeping() noexcept {
    const std::int64_t now = SteadyNanos();
    if (started_ == 0) {
        started_ = 1;
        rateWindowStart_ = now;
        chunksInWindow_ = 1;
    } else {
        ++chunksInWindow_;
    }
    // File mode never closes the window, so LogProcessingSpeed can average over the whole run.
    if (fileMode_) return;
    const std::int64_t elapsed = now - rateWindowStart_;
    if (elapsed <= kRateWindowNanos) return;
    const std::int64_t millis = elapsed / 1'000'000;
    // Chunks per millisecond times frames per chunk times 1000 gives samples per second: 1000
    // chunks of 480 frames in 10000 ms make 1000 / 10000 * 480 * 1000 = 48000. A warning needs a
    // deviation of more than one percent, which is more than 480 samples per second.
    const float rate = static_cast<float>(chunksInWindow_) / static_cast<float>(millis) *
                       static_cast<float>(framesPerChunk_) * 1000.0f;
    if (std::fabs(rate - kNominalRate) / kNominalRate > 0.01f &&
        api::LogEnabled(api::kAudioLogger, logcore::kWarn)) {
        // Formed on the stack: the audio thread allocates nothing.
        char text[96];
        const int length = std::snprintf(text, sizeof text, " Audio rate is %g sample/sec instead of %d",
                                         static_cast<double>(rate), 48000);
        // snprintf returns the length the full text would have had, so the view is cut to the 95
        // characters the buffer can hold before its terminator.
        if (length > 0) {
            try {
                api::Log(api::kAudioLogger, logcore::kWarn,
                         std::string_view(
                             text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1)));
            } catch (...) {
                // A record that cannot be written is lost; the chunk goes on.
            }
        }
    }
    // The chunk that closes a window was already counted in it, so the next window starts at zero,
    // while the very first one starts at one.
    chunksInWindow_ = 0;
    rateWindowStart_ = now;
}

// Shared body of the planar and interleaved entries. The input and output types differ between the
// two, so the processor call is chosen with if constexpr; an ordinary branch would have to compile
// for both.
template <bool Planar, class In, class Out>
void COrvaneProcessing::ProcessChunkEntry(In input, Out output) {
    const char* const name = Planar ? kTraceProcessPlanar : kTraceProcessInterleaved;
    CTraceActivity& activity = processActivity_;
    bool traced = false;
    // The provider is read again after the hold is taken, because it may have become zero since
    // the first check. In that case the hold is given back at once and the chunk runs untraced.
    if (activity.Provider() != 0 && activity.TryHold()) {
        traced = activity.Provider() != 0;
        if (!traced) activity.Unhold();
    }
    if (traced) {
        activity.PushAndCreate();
        const std::uint64_t provider = activity.Provider();
        if (platform::traceEnabled(provider, kTraceLevel, kTraceKeywordProcess)) {
            platform::TraceEvent start =
                ProcessEvent(name, platform::trace_opcode::kStart, activity, traceName_);
            if (activity.HasSaved()) start.related = activity.TopSaved();
            platform::traceWrite(provider, start);
        }
    }

    // True only while the bookkeeping and the processor run for a traced chunk; it is cleared
    // before the stop event is written.
    chunkHoldsTrace_ = traced;
    ChunkBookkeeping();
    // Activity is sampled on both sides of the processor call. A difference only raises changed_,
    // and this function does not lower it again.
    const bool activeBefore = IsActive();
    if (IProcessor* processor = processor_.load()) {
        if constexpr (Planar) {
            processor->ProcessPlanar(input, output);
        } else {
            processor->ProcessInterleaved(input, output);
        }
    }
    if (IsActive() != activeBefore) changed_.store(1);
    chunkHoldsTrace_ = false;

    if (traced) {
        const std::uint64_t provider = activity.Provider();
        if (platform::traceEnabled(provider, kTraceLevel, kTraceKeywordProcess)) {
            platform::traceWrite(provider,
                                 ProcessEvent(name, platform::trace_opcode::kStop, activity, traceName_));
        }
        // Undoes PushAndCreate and TryHold in reverse order. This depends on traced alone, so the
        // pairs stay balanced even if tracing is switched on or off between the start and stop
        // events.
        activity.Pop();
        activity.Unhold();
    }
}

void COrvaneProcessing::ProcessInterleaved(const float* input, float* output) {
    ProcessChunkEntry<false>(input, output);
}

void COrvaneProcessing::ProcessPlanar(const float* const* input, float* const* output) {
    ProcessChunkEntry<true>(input, output);
}

// ---- state ----

void COrvaneProcessing::SetPresetProvider(std::shared_ptr<api::CPreset_Provider> provider) {
    // The store gets a copy of the pointer and the processor the moved original, so the store must
    // come first.
    stateStore_.SetProvider(provider);
    if (IProcessor* processor = processor_.load()) processor->BindPresetProvider(std::move(provider));
}

bool COrvaneProcessing::LoadState() {
    return stateStore_.LoadState();
}

bool COrvaneProcessing::SaveState() {
    return stateStore_.SaveState();
}

void COrvaneProcessing::LogProcessingSpeed() {
    if (!fileMode_ || started_ == 0) return;
    const std::int64_t millis = (SteadyNanos() - rateWindowStart_) / 1'000'000;
    if (millis <= 0) return;  // no time has passed: no speed to tell
    const float chunkRate = static_cast<float>(chunksInWindow_) / static_cast<float>(millis) *
                            static_cast<float>(framesPerChunk_) * 1000.0f;
    const double speed = static_cast<double>(chunkRate) / 48000.0;
    PLUGIN_LOG(api::kMainLogger, logcore::kInfo)
        << " Processing speed was " << std::fixed << std::setprecision(1) << speed << " x realtime";
}

void COrvaneProcessing::RefreshStatus(bool force) {
    const std::int64_t now = SteadyNanos();
    // A call 15999999 ns after the last refresh is dropped and one after 16000000 ns runs. The
    // initial time is half the smallest 64-bit value, so this subtraction gives a huge difference
    // without overflowing.
    if (!force && now - lastStatusRefresh_.load() <= kStatusRefreshNanos) return;
    // Stored before waiting for the lock, so that unforced calls arriving during a slow update are
    // turned away instead of queueing behind it.
    lastStatusRefresh_.store(now);
    std::lock_guard<std::mutex> lock(settingsLock_);
    if (IProcessor* processor = processor_.load()) processor->UpdateStatus();
}

void COrvaneProcessing::ApplySettingsToProcessor() {
    std::lock_guard<std::mutex> lock(settingsLock_);
    if (IProcessor* processor = processor_.load()) processor->ApplySettings();
}

// The state store calls this from LoadState with its own mutex held. The lock order is therefore
// store first, settingsLock_ second, and a processor's ReloadState must not call back into the
// store.
void COrvaneProcessing::ReloadStateIntoProcessor() {
    std::lock_guard<std::mutex> lock(settingsLock_);
    if (IProcessor* processor = processor_.load()) processor->ReloadState();
}

// ---- metadata ----

namespace {

// Drops everything up to and including the first dot: "a.title" and ".title" both become "title",
// "a.b.c" becomes "b.c", and a key without a dot is unchanged.
std::string ReducedKey(const std::string& key) {
    const std::size_t dot = key.find('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

}  // namespace

void COrvaneProcessing::SetMetadataValue(const std::string& key, const std::string& value) {
    metadataStore_.Set(ReducedKey(key), value);
}

bool COrvaneProcessing::RemoveMetadataValue(const std::string& key) {
    return metadataStore_.Remove(key);
}

// Merges pairs whose keys may reduce to the same name. Keys that begin with a dot have the lower
// rank: "a.title" = X and ".title" = Y store X under "title", whatever their order. A pair without
// a value asks for removal and takes part in the same ranking.
void COrvaneProcessing::SetMetadataValues(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
    std::map<std::string, std::optional<std::string>> prefixed;
    std::map<std::string, std::optional<std::string>> bare;
    for (const auto& [key, value] : pairs) {
        auto& group = (!key.empty() && key.front() == '.') ? bare : prefixed;
        group.emplace(ReducedKey(key), value);  // emplace keeps the first pair of a key
    }
    // SetSeveral notifies the listeners even for an empty map, so an empty request stops here.
    if (prefixed.empty() && bare.empty()) return;
    // emplace leaves names already present alone, which is what gives the prefixed group its
    // precedence.
    for (auto& [key, value] : bare)
        prefixed.emplace(key, std::move(value));
    metadataStore_.SetSeveral(prefixed);
}

// ---- auxiliary outputs ----

void COrvaneProcessing::SetupAuxOutputs(std::int32_t frames, std::int32_t mainRate) {
    // Replaces all records, so flags set earlier by ActivateAuxOutput are lost and must be set
    // again after this call.
    auxOutputs_ = GetAuxOutputs();
    for (AuxOutputRecord& record : auxOutputs_) {
        // Cleared before the checks, so a record skipped below ends with no buffer and a size of
        // zero.
        record.buffer.reset();
        record.bufferFloats = 0;
        if (record.sampleRate == 0) continue;
        // Widened to 64 bits before multiplying, since frames times rate can exceed 32 bits. The
        // product must divide evenly by the main rate, or a chunk would hold a fractional number
        // of auxiliary frames.
        const std::int64_t scaled = static_cast<std::int64_t>(frames) * record.sampleRate;
        if (mainRate == 0 || scaled % mainRate != 0) {
            PLUGIN_LOG(api::kMainLogger, logcore::kError)
                << "Bad auxiliary output sample rate ratio " << record.sampleRate << "/" << mainRate;
            continue;
        }
        const std::int64_t floats = scaled / mainRate * record.channelCount;
        if (floats <= 0) continue;
        // Rounds the size up to a multiple of 64 bytes. With 240 frames at 48000 and a mono output
        // at 8000 there are 40 floats, or 160 bytes, which become 192.
        const std::size_t bytes = (static_cast<std::size_t>(floats) * sizeof(float) + 63) / 64 * 64;
        // Released by AlignedFree with the same alignment; throws std::bad_alloc on failure.
        auto* buffer = static_cast<float*>(::operator new (bytes, std::align_val_t{64}));
        std::memset(buffer, 0, bytes);
        record.buffer.reset(buffer);
        // Counts only the usable floats, without the padding added by the rounding.
        record.bufferFloats = static_cast<std::size_t>(floats);
    }
}

bool COrvaneProcessing::ActivateAuxOutput(const std::string& id, bool active) {
    for (AuxOutputRecord& record : auxOutputs_) {
        if (record.id == id) {
            record.active = active;
            return true;
        }
    }
    return false;
}

}  // namespace framework
