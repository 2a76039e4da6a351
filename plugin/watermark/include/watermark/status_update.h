#pragma once
// The status-record step of the processor's UpdateStatus, and StatusText, the status writer of the
// record's JSON form. UpdateStatus takes the processor mutex, copies the forced plug-in state and
// hands this step a view of its configuration copy and of that copy's link.
// [config-thread] under the processor mutex; the link's atomic fields are read by the caller.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/json_result.h"
#include "framework/json_types.h"
#include "watermark/wm_state.h"
#include "watermark/wm_status.h"

namespace watermark {

// StatusText(result, value, status): the shown text as a JSON string ("" without one), ok result.
inline void StatusText(framework::CJsonResult& result, framework::JsonValue& value, tresil_status status) {
    TresilStatusToJSON(result, value, status);
}

// The link's memory of its underrun count as the status last saw it.
struct UnderrunWatch {
    std::int64_t lastUnderrunTotal = 0;
    std::chrono::steady_clock::time_point changedAt{};
};

// What the status step reads of the configuration copy S and of its link.
struct StatusSource {
    std::int32_t forcedState = 0;  // the controller's copy of the forced plug-in state
    bool hasLink = false;
    std::int32_t linkStatus = 1;                // the link's status (0..14)
    bool hasHandle = false;                     // the link holds an embedder handle
    bool active = false;                        // S.active
    std::string_view channel;                   // S.channel
    std::int64_t channelId = 0;                 // S.channelId
    std::int64_t watermarkId = 0;               // announced by the embedder, 0 = none
    std::int64_t underrunTotal = 0;             // the link's underruns since construction
    std::span<const std::string> channelNames;  // S.channelNames
    bool invalidOutput = false;                 // S.invalidOutput
    bool channelKeyPresent = false;             // a configuration key fixes the channel
};

// An underrun is shown this long after the total last changed.
inline constexpr std::chrono::nanoseconds kUnderrunShown{2'999'999'999};

// Fills `vu` from `source`. `watch` is the link's (ignored without a link); `now` is the steady
// clock's time.
void FillStatusRecord(WmVu& vu, const StatusSource& source, UnderrunWatch* watch,
                      std::chrono::steady_clock::time_point now);

}  // namespace watermark
