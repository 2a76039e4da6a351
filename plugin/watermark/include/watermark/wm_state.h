#pragma once
// The watermark plug-in's model state and its whole JSON form.
//
// The processing object holds the live WmState under its settings lock; every JSON client
// holds another one, the state it was last sent. The records hold their texts and lists by
// value and have no lock of their own: whoever writes the form of a state holds the lock
// that guards it for the whole call.
//
// JSON form (members in writing order):
//   "settings" > "wm" > "on", "channelname"
//   "vu" > "settings" > "wm" > "status" (shown text), "error", "display_error", "cur_id",
//          "cur_channel", "channels_name", "showstatus", "show" > "channelname"
//   "status" > "version"
// With JSON_ONLY_PRESENT the document is also the request: only the levels and members it
// names are written (a level given as null is written whole).

#include "framework/json_result.h"
#include "framework/json_types.h"
#include "watermark/wm_status.h"

#include <cstdint>
#include <string>
#include <vector>

namespace watermark {

// What the operator chooses.
struct WmSettings {
    bool on = false;
    // May be rewritten by the processor with the effective channel name, so that a channel
    // fixed by the configuration key shows in the settings.
    std::string channelname;

    friend bool operator==(const WmSettings&, const WmSettings&) = default;
};

struct WmVuShow {
    bool channelname = true;  // the channel-name setting is offered

    friend bool operator==(const WmVuShow&, const WmVuShow&) = default;
};

// What the processor reports; after construction written only by its status update.
struct WmVu {
    tresil_status status = tresil_status::Off;
    bool error = false;
    bool display_error = false;
    std::int64_t cur_id = 0;
    std::string cur_channel;
    std::vector<std::string> channels_name;
    bool showstatus = false;
    WmVuShow show;

    friend bool operator==(const WmVu&, const WmVu&) = default;
};

inline constexpr const char* kWmVersion = "1.2.0";

struct ProductInfo {
    std::string version = kWmVersion;  // never changed

    friend bool operator==(const ProductInfo&, const ProductInfo&) = default;
};

// The three records and a JSON document that owns the state's JSON-valued members.
struct WmState {
    WmState() = default;
    WmState(const WmState& other);
    WmState& operator=(const WmState& other);

    WmSettings settings;
    WmVu vu;
    ProductInfo status;
    framework::JsonDocument document;
};

// Writes the settings record as the level `levelName` (the state file uses "settings")
// holding "wm".
framework::CJsonResult WmSettingsToJSON(framework::JsonValue& document, std::uint32_t flags,
                                        const char* levelName, const WmSettings& settings);

// Writes the status record as the level `levelName` holding "settings" holding "wm".
// "channels_name[i]" in a request asks for one name; an index past the list fails.
framework::CJsonResult WmVuToJSON(framework::JsonValue& document, std::uint32_t flags, const char* levelName,
                                  const WmVu& vu);

// Writes the whole state; a document left without members becomes null. The first failure
// is returned; the levels written before it stay.
framework::CJsonResult WmGetJSON(framework::JsonValue& document, const WmState& state, std::uint32_t flags);

}  // namespace watermark
