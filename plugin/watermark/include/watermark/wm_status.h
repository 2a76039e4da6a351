#pragma once
// The embedder status that the processor reports and the settings show, and its shown text.

#include "framework/json_result.h"
#include "framework/json_types.h"

#include <cstdint>

namespace watermark {

// Values 0 to 14 are link states; 15, 16 and 17 exist only in the status record. Any other
// 32-bit value may be held and has no text.
enum class tresil_status : std::int32_t {
    Off = 0,
    NoDLL = 1,
    CreateFail = 7,
    Configure = 8,
    BadChannel = 9,
    Initialize = 10,
    Ready = 11,
    Running = 12,
    WMError = 13,
    SyncError = 14,
    NotUsed = 15,
    Underrun = 16,
    InvalidOutput = 17,
};

// The shown text of a status code ("Off", "Running", ...); "" for a code without one.
const char* TresilStatusText(tresil_status code);

// Replaces `value` by a JSON string holding a copy of the code's shown text; `result`
// becomes ok with empty path and message. (This is also the status-text function of the
// processor's status record.)
void TresilStatusToJSON(framework::CJsonResult& result, framework::JsonValue& value, tresil_status code);

}  // namespace watermark
