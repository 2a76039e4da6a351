#pragma once
// The watermark processor's embedder configuration: the record EmbedderState (one per side of
// the processor: configuration and audio), the EmbedderController that talks to the wrapper, and
// the configuration steps: ConfigureAndStart, ReadEmbedderKeys, OpenLink, CloseLink and, for file
// mode, ApplyFileSettings.
//
// [config-thread] Every function here runs under the processor mutex and may block in wrapper
// calls. Messages go to the main logger; each line of the controller starts with its name "WM".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/parameters.h"
#include "platform/clock.h"
#include "watermark/embedder_link.h"
#include "watermark/metadata_reader.h"
#include "watermark/stage_trace.h"
#include "watermark/wm_state.h"
#include "watermark/wrapper_binding.h"

namespace watermark {

// One embedder configuration. Copying shares the link.
struct EmbedderState {
    bool on = false;      // the settings' `on` at the last configuration (file mode may force it)
    bool active = false;  // the embedder was set up with `on` true
    std::shared_ptr<EmbedderLink> link;
    std::string channel;
    std::int64_t channelId = 0;  // of `channel` in the channel list; 0 when absent or ambiguous
    std::vector<std::string> channelNames;
    std::vector<std::uint64_t> channelIds;
    bool silentOnError = false;
    bool proAudio = false;
    std::int64_t affinity = -1;  // -1: the key is absent
    bool invalidOutput = false;  // the last chunk's output was not finite
};

// What the processor uses of its processing object; every pointer outlives the processor.
struct ProcessorContext {
    const api::CParameters* parameters = nullptr;
    bool fileMode = false;
    std::atomic<std::uint8_t>* reapplyRequested = nullptr;
    StageTracing tracing;
    WmSettings* settings = nullptr;
    WmVu* vu = nullptr;
    const WrapperSlot* slot = nullptr;
    const platform::IClock* clock = nullptr;  // null: the system clock
    // The folder given twice to the create functions (the instance's storage folder).
    std::string embedderFolder;
};

struct EmbedderController {
    explicit EmbedderController(const ProcessorContext& context);

    FileMetadata metadata;  // its channel name is the effective channel name
    std::string inputFileName;
    ProcessorContext context;
    const std::string name = "WM";
    const bool fileMode;
    std::int32_t fileSeconds = -1;
    std::atomic<std::int32_t> forcedState{0};
    bool channelKeyPresent = false;
    bool rebuild = false;
    // Audio thread only.
    MessageLimiter underrunLimiter;
    MessageLimiter refillLimiter;
    MessageLimiter resyncLimiter;
    MessageLimiter captureLimiter;
    std::int64_t lastRebuild = 0;  // steady clock, nanoseconds; 0 = never
    // The previous link, kept so that it is normally freed here and not on the audio thread.
    std::shared_ptr<EmbedderLink> retiredLink;

    const platform::IClock& Clock() const noexcept;
    std::int64_t SteadyNanos() const noexcept;
    std::int64_t WallSeconds() const noexcept;
};

// Builds or keeps the embedder for the settings `settings`; sets the link's status. False, after
// an ERROR line and with nothing changed, when `TRESIL_Affinity` holds no 64-bit number: the
// previous embedder keeps running.
bool ConfigureAndStart(EmbedderController& controller, EmbedderState& state, WmSettings& settings);
// Fills the controller's file description, input file name and channel from the keys.
void ReadEmbedderKeys(EmbedderController& controller, const std::string& settingsChannel);
// A new link and embedder, the report folder (file mode) and the channel list; the create code.
REZUVEVA_Error OpenLink(EmbedderController& controller, EmbedderState& state);
// Ends the link's embedder (report status in file mode, Finalize, Destroy) and releases the
// state's share: 0 when every step succeeded, -1 otherwise.
std::int32_t CloseLink(EmbedderController& controller, EmbedderState& state, bool aborted);
// File mode: hands the file's description to the embedder; 0 at once in live mode, 1 without a
// link. A duration or offset that holds no number (or is out of range) is refused like a failing
// call: WARN "SetFileDuration failed" / "SetFileOffset failed" and code 30 / 112.
REZUVEVA_Error ApplyFileSettings(EmbedderController& controller, EmbedderState& state);

}  // namespace watermark
