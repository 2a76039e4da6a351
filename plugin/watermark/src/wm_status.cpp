/*
 * Maps the watermarking status codes to the fixed texts shown to users and writes such a text as a
 * JSON string. A code without a text gives an empty string and never null, which lets the JSON
 * writer measure and copy the text without a check.
 */
#include "watermark/wm_status.h"

#include <cstring>

namespace watermark {

const char* TresilStatusText(tresil_status code) {
    using enum tresil_status;
    switch (code) {
        case Off:
            return "Off";
        case NoDLL:
            return "Not available";
        case CreateFail:
            return "Failed creating";
        case Configure:
            return "Failed configuring";
        case BadChannel:
            return "Bad channel";
        case Initialize:
            return "Failed Initializing";
        case Ready:
            return "Starting";
        case Running:
            return "Running";
        case WMError:
            return "Watermarking error";
        case SyncError:
            return "Synchronization error";
        case NotUsed:
            return "Not used";
        case Underrun:
            return "Underrun (audio not watermarked)";
        case InvalidOutput:
            return "Invalid Output";
        default:
            return "";
    }
}

void TresilStatusToJSON(framework::CJsonResult& result, framework::JsonValue& value, tresil_status code) {
    const char* text = TresilStatusText(code);
    // The text is copied into the value through the shared allocator.
    value.SetString(text, static_cast<rapidjson::SizeType>(std::strlen(text)), framework::JsonAlloc());
    // Overwrites whatever the caller's result held, so a caller passes a fresh one and merges it
    // afterwards, as WriteVuWm does.
    result = framework::CJsonResult(true);
}

}  // namespace watermark
