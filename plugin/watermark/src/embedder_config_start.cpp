/*
 * Brings an embedder link in step with the parameters and the settings record. ConfigureAndStart
 * decides whether the present link may stay; if not, CloseLink shuts it down, ReadEmbedderKeys
 * refreshes the metadata, OpenLink creates a new link with its channel list, and StartLink takes
 * it through format, channel and file settings to Initialize. The outcome is left as the link's
 * status, while the state and controller carry channel, flags and rebuild time from one call to
 * the next. A closed link is moved to the controller's retiredLink, not released on the spot.
 */
#include <cfenv>
#include <chrono>
#include <stdexcept>

#include "api/host_log.h"
#include "logcore/record.h"
#include "watermark/embedder_controller.h"

namespace watermark {
namespace {

// Least time between two rebuilds caused by a latched watermarking error: 5 s in nanoseconds,
// measured on the steady clock.
constexpr std::int64_t kRebuildIntervalNs = 5'000'000'000;
// The first regular resynchronisation comes one minute after the start.
constexpr std::int64_t kFirstResyncOffsetSeconds = 719 * 60;

#define WM_LOG(severity) PLUGIN_LOG(api::kMainLogger, (severity))

bool KeyPresent(const api::CParameters& parameters, const char* key) {
    return api::GetParameterText(parameters, key).found;
}

// `TRESIL_Affinity` as an unsigned number with its base taken from the text; -1 when absent.
// False when present without a number or beyond 64 bits.
bool ReadAffinity(const api::CParameters& parameters, std::int64_t& affinity) {
    const api::ParameterText text = api::GetParameterText(parameters, "TRESIL_Affinity");
    if (!text.found) {
        affinity = -1;
        return true;
    }
    try {
        // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "16" gives
        // 16. The cast keeps the bit pattern, so a mask using bit 63 is held as a negative number.
        affinity = static_cast<std::int64_t>(std::stoull(text.value, nullptr, 0));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Initialize with the floating-point environment held: the embedder must not leave exception
// flags or modes behind on this thread.
REZUVEVA_Error InitializeHoldingFloatEnvironment(EmbedderLink& link) {
    std::fenv_t saved;
    const bool savedOk = std::fegetenv(&saved) == 0;
    // Initialize begins with no exception flags raised. Those it raises are cleared again before
    // the caller's environment, earlier flags included, is put back; if saving failed, the
    // clearing is all that happens.
    std::feclearexcept(FE_ALL_EXCEPT);
    const REZUVEVA_Error code = link.Initialize();
    std::feclearexcept(FE_ALL_EXCEPT);
    if (savedOk) std::fesetenv(&saved);
    return code;
}

// The start of a created link that is on: sample format, channels, channel name, file settings,
// Initialize. Returns the status it reached: Ready, or the step that failed (logged).
tresil_status StartLink(EmbedderController& controller, EmbedderState& state, EmbedderLink& link) {
    const std::string& name = controller.name;
    // 32 bits and 2 channels fix the frame at 8 bytes, the size that EmbedderLink::OnAudio demands
    // of the audio coming back.
    if (const REZUVEVA_Error c = link.SetBitsPerSample(32); c != 0) {
        WM_LOG(logcore::kError) << name << " SetBpS " << c << ": " << SdkErrorName(c);
        return tresil_status::Configure;
    }
    if (const REZUVEVA_Error c = link.SetChannels(2); c != 0) {
        WM_LOG(logcore::kError) << name << " SetChannels " << c << ": " << SdkErrorName(c);
        return tresil_status::Configure;
    }
    // Stored before the checks, so that even after a failed start ConfigureAndStart can compare
    // this channel with the settings and leave an unchanged configuration alone.
    state.channel = controller.metadata.channelName;
    if (state.channel.empty()) {
        WM_LOG(logcore::kError) << name << " SetChannelName: channel is empty";
        return tresil_status::Configure;
    }
    WM_LOG(logcore::kVerb) << "Selecting channel " << state.channel;
    if (state.channel == "certif") {
        link.resyncDisabled.store(true);
        WM_LOG(logcore::kInfo) << name << ": certification channel -> timecode resync disabled";
    } else {
        link.resyncDisabled.store(false);
    }
    if (const REZUVEVA_Error c = link.SetChannelName(state.channel.c_str()); c != 0) {
        WM_LOG(logcore::kError) << name << " SetChannelName '" << state.channel << "' " << c << ": "
                                << SdkErrorName(c);
        return tresil_status::BadChannel;
    }
    state.channelId = 0;
    for (std::size_t i = 0; i < state.channelNames.size() && i < state.channelIds.size(); ++i) {
        if (state.channelNames[i] != state.channel) continue;
        // One match stores its ID and a second sets it back to 0, as the name is then ambiguous:
        // names {A, B, A} with IDs {5, 6, 7} give 6 for B but 0 for A.
        state.channelId = state.channelId != 0 ? 0 : static_cast<std::int64_t>(state.channelIds[i]);
    }
    // Must come before Initialize. For live processing it returns 0 at once.
    if (ApplyFileSettings(controller, state) != 0) {
        return tresil_status::Configure;
    }
    if (const REZUVEVA_Error c = InitializeHoldingFloatEnvironment(link); c != 0) {
        WM_LOG(logcore::kError) << name << " Initialize " << c << ": " << SdkErrorName(c);
        return tresil_status::Initialize;
    }
    // Backdating by 719 * 60 = 43140 s makes most of the resynchronisation interval count as
    // already elapsed.
    link.lastResync = controller.WallSeconds() - kFirstResyncOffsetSeconds;
    return tresil_status::Ready;
}

}  // namespace

EmbedderController::EmbedderController(const ProcessorContext& processorContext)
    : context(processorContext), fileMode(processorContext.fileMode) {
    ResetMetadata(metadata);
}

const platform::IClock& EmbedderController::Clock() const noexcept {
    return context.clock != nullptr ? *context.clock : platform::systemClock();
}

std::int64_t EmbedderController::SteadyNanos() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock().steadyNow().time_since_epoch())
        .count();
}

std::int64_t EmbedderController::WallSeconds() const noexcept {
    const platform::UnixMicros micros = Clock().unixNow();
    // Rounds down for times before the epoch as well, where plain division would round towards
    // zero: -1 microsecond gives -(1000000 / 1000000) = -1, and -1500000 gives -2.
    return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
}

// Needs context.parameters to be set. `settingsChannel` is the channel from the settings record;
// the channel that results is left in metadata.channelName, from where ConfigureAndStart copies it
// back to the record.
void ReadEmbedderKeys(EmbedderController& controller, const std::string& settingsChannel) {
    const api::CParameters& parameters = *controller.context.parameters;
    controller.inputFileName.clear();
    if (controller.fileMode) {
        const api::ParameterText input = api::GetParameterText(parameters, "TRESIL_InputFileName");
        // Being present is what counts: a TRESIL_InputFileName with an empty value still keeps
        // INPUT_FILENAME from being used.
        if (input.found) {
            controller.inputFileName = input.value;
        } else {
            controller.inputFileName = api::GetParameterText(parameters, "INPUT_FILENAME").value;
        }
    }
    controller.channelKeyPresent = FillFileMetadata(controller.metadata, parameters, controller.fileMode,
                                                    settingsChannel, controller.fileSeconds);
}

// Returns 0 or the code of the step that failed. In both cases state.link holds a new link
// afterwards, so the caller can set a status on it. state.active must be up to date before the
// call, since it decides what gets logged.
REZUVEVA_Error OpenLink(EmbedderController& controller, EmbedderState& state) {
    const std::string& name = controller.name;
    state.channelNames.clear();
    state.channelIds.clear();
    controller.rebuild = false;

    // Applies when a caller has not closed the link first; after CloseLink, state.link is already
    // null.
    if (state.link) controller.retiredLink = std::move(state.link);
    state.link = std::make_shared<EmbedderLink>(*controller.context.slot, name);
    EmbedderLink& link = *state.link;
    // Set before the create call, because that call gives the wrapper the callbacks and events may
    // follow from then on.
    link.logEvents.store(state.active);

    const char* folder = controller.context.embedderFolder.c_str();
    // This code stands when the slot does not offer the wanted kind of embedder, as no create call
    // is made then.
    REZUVEVA_Error code = 10;
    if (controller.fileMode) {
        if (controller.context.slot->IsFileAvailable()) code = link.CreateFileEmbedder(folder, folder);
    } else {
        if (controller.context.slot->IsLiveAvailable()) code = link.CreateLiveEmbedder(folder, folder);
    }

    if (code == 0 && controller.fileMode) {
        const api::ParameterText report =
            api::GetParameterText(*controller.context.parameters, "TRESIL_ReportPath");
        if (report.found) {
            WM_LOG(logcore::kVerb2) << "Report path is " << report.value;
            const REZUVEVA_Error reportCode = link.SetReportPath(report.value.c_str());
            if (reportCode != 0) {
                WM_LOG(logcore::kWarn) << "Tresil SetReportPath failed";
                // Leaves with the handle still held and the channel lists empty; the next
                // CloseLink destroys the handle.
                return reportCode;
            }
        }
    }
    if (code == 0) {
        const char* const* names = nullptr;
        const std::uint64_t* ids = nullptr;
        std::uint32_t count = 0;
        code = link.GetChannelNameIDList(&names, &ids, &count);
        if (code == 0) {
            WM_LOG(logcore::kVerb2) << name << " has " << count << " channels";
            for (std::uint32_t i = 0; i < count && names != nullptr && ids != nullptr; ++i) {
                const char* channel = names[i] != nullptr ? names[i] : "";
                WM_LOG(logcore::kVerb2) << name << " channel " << ids[i] << ":" << channel;
                state.channelNames.emplace_back(channel);
                state.channelIds.push_back(ids[i]);
            }
        }
    } else if (state.active) {
        WM_LOG(logcore::kWarn) << "Tresil Creation failed";
    }
    return code;
}

// Finalizes and destroys the link, and returns 0, or -1 when a step failed. A failure is logged
// but does not stop the later steps, so the handle is still destroyed and the link retired.
// Without a link there is nothing to do and the result is 0.
std::int32_t CloseLink(EmbedderController& controller, EmbedderState& state, bool aborted) {
    if (!state.link) return 0;
    EmbedderLink& link = *state.link;
    const std::string& name = controller.name;
    bool failed = false;
    if (link.IsInitialised()) {
        if (controller.fileMode) {
            // The report status has to be set before Finalize, which ends the use of the embedder;
            // an aborted run is marked as not completed.
            const REZUVEVA_Error code = link.SetReportStatus(aborted ? 0 : 1, 1);
            if (code != 0) {
                WM_LOG(logcore::kError) << name << " SetReportStatus " << code << ": " << SdkErrorName(code);
                failed = true;
            }
        }
        const char* report = nullptr;
        const REZUVEVA_Error code = link.Finalize(&report);
        if (code != 0) {
            WM_LOG(logcore::kError) << name << " Finalize " << code << ": " << SdkErrorName(code);
            failed = true;
        }
    }
    if (link.HasHandle()) {
        const REZUVEVA_Error code = link.Destroy();
        if (code != 0) {
            WM_LOG(logcore::kError) << name << " Destroy " << code << ": " << SdkErrorName(code);
            failed = true;
        }
    }
    controller.retiredLink = std::move(state.link);
    return failed ? -1 : 0;
}

// Returns false only for an unreadable affinity, before state or settings are touched. A link that
// cannot be created or started still gives true, and its status tells what went wrong.
// settings.channelname is overwritten with the channel in effect once a new link is opened.
bool ConfigureAndStart(EmbedderController& controller, EmbedderState& state, WmSettings& settings) {
    const api::CParameters& parameters = *controller.context.parameters;
    const std::string& name = controller.name;

    std::int64_t affinity = -1;
    if (!ReadAffinity(parameters, affinity)) {
        WM_LOG(logcore::kError) << name << ": TRESIL_Affinity '"
                                << api::GetParameterText(parameters, "TRESIL_Affinity").value
                                << "' is not a number, settings not applied";
        return false;
    }

    state.on = settings.on;
    // In file mode one of these keys is enough to switch watermarking on, even when the settings
    // record has it off.
    if (controller.fileMode &&
        (KeyPresent(parameters, "TRESIL_MetadataFilePath") ||
         KeyPresent(parameters, "TRESIL_UniqueContentId") || KeyPresent(parameters, "TRESIL_ChannelName"))) {
        state.on = true;
    }
    if (const api::ParameterBool silent = api::GetParameterBool(parameters, "TRESIL_SilentOnError");
        silent.found) {
        state.silentOnError = silent.value;
    }
    if (const api::ParameterBool pro = api::GetParameterBool(parameters, "TRESIL_ProAudio"); pro.found) {
        state.proAudio = pro.value;
    }
    state.affinity = affinity;

    if (state.link) {
        if (state.link->Status() == tresil_status::WMError) {
            const std::int64_t now = controller.SteadyNanos();
            // lastRebuild 0 means no rebuild yet, so the first error rebuilds at once. After a
            // rebuild at 10 s, an error seen at 12 s is put off and reapplyRequested is raised for
            // a later try; at 15 s the difference is no longer below the interval and the link is
            // rebuilt.
            if (controller.lastRebuild != 0 && now - controller.lastRebuild < kRebuildIntervalNs) {
                if (controller.context.reapplyRequested != nullptr)
                    controller.context.reapplyRequested->store(1);
            } else {
                controller.lastRebuild = now;
                controller.rebuild = true;
                WM_LOG(logcore::kWarn) << name << ": watermarking error latched, rebuilding Tresil";
            }
        }
        // The link stays when no rebuild is due and neither channel nor on/off state changed. A
        // changed setting replaces even a link whose rebuild was put off.
        if (!controller.rebuild && settings.channelname == state.channel && state.on == state.active)
            return true;
        CloseLink(controller, state, true);
    }

    // Must precede OpenLink, which takes the new link's event logging from state.active.
    state.active = state.on;
    ReadEmbedderKeys(controller, settings.channelname);
    settings.channelname = controller.metadata.channelName;

    const REZUVEVA_Error code = OpenLink(controller, state);
    EmbedderLink& link = *state.link;
    if (code != 0) {
        WM_LOG(logcore::kError) << name << " TRESIL: " << SdkErrorName(code);
        link.SetStatus(tresil_status::CreateFail);
    } else {
        WM_LOG(logcore::kVerb4) << name << " TRESIL: CreateDornLiveAudioEmbedder success";
        // Checked only after OpenLink, so the channel list is filled even while watermarking is
        // off.
        if (!state.on) {
            link.SetStatus(tresil_status::Off);
            return true;
        }
        const tresil_status started = StartLink(controller, state, link);
        link.SetStatus(started);
        if (started == tresil_status::Ready) {
            WM_LOG(logcore::kVerb5) << name << ": Tresil ready to start";
            return true;
        }
    }
    if (state.on) {
        WM_LOG(logcore::kError) << name << ":Tresil can NOT start";
    }
    return true;
}

}  // namespace watermark
