/*
 * Exposes the JSON conversions and the description text as the forms of the watermark state, and
 * can prepare a last state that differs from the current one in the members it lists. Diffing
 * against such a state reports those members even when nothing has changed.
 */
#include "watermark/wm_forms.h"

#include "watermark/processing_description.h"
#include "watermark/wm_diff.h"

#include <cstdint>
#include <string>
#include <vector>

namespace watermark {

namespace {

void Differ(bool& last, bool current) {
    last = !current;
}
void Differ(std::int64_t& last, std::int64_t current) {
    // Wraps at the top instead of overflowing: any other value differs as well.
    last = current == INT64_MAX ? INT64_MIN : current + 1;
}
void Differ(std::string& last, const std::string& current) {
    // One character longer than the current text, so the two cannot be equal; an empty text
    // becomes a single mark.
    last = current + "!";
}
// Makes emptiness differ: a filled current list gives an empty last, and an empty one gives a last
// with one element. Existing storage is reused, so {a, b} is cut to {a}.
void Differ(std::vector<std::string>& last, const std::vector<std::string>& current) {
    if (!current.empty()) {
        last.clear();
    } else if (!last.empty()) {
        last.resize(1);
    } else {
        last.emplace_back();
    }
}

}  // namespace

// A member added to WmState needs a line here as well, or it may compare equal and be missing from
// the diff.
void WmMakeEveryMemberDiffer(WmState& last, const WmState& current) {
    Differ(last.settings.on, current.settings.on);
    Differ(last.settings.channelname, current.settings.channelname);
    // Picks between two real enumerators, so the value remains one that the status writer can meet
    // in practice.
    last.vu.status =
        current.vu.status == tresil_status::Off ? tresil_status::InvalidOutput : tresil_status::Off;
    Differ(last.vu.error, current.vu.error);
    Differ(last.vu.display_error, current.vu.display_error);
    Differ(last.vu.cur_id, current.vu.cur_id);
    Differ(last.vu.cur_channel, current.vu.cur_channel);
    Differ(last.vu.channels_name, current.vu.channels_name);
    Differ(last.vu.showstatus, current.vu.showstatus);
    Differ(last.vu.show.channelname, current.vu.show.channelname);
    Differ(last.status.version, current.status.version);
}

framework::CJsonResult WmForms::Get(framework::JsonValue& target, const WmState& state, std::uint32_t flags) {
    return WmGetJSON(target, state, flags);
}

framework::CJsonResult WmForms::Diff(framework::JsonValue& target, const WmState& current, WmState& last,
                                     std::uint32_t flags) {
    return WmDiffToJSON(target, current, last, flags);
}

framework::CJsonResult WmForms::Set(const framework::JsonValue& source, WmSettings& settings,
                                    std::uint32_t flags) {
    return WmSetJSON(source, settings, flags);
}

const char* WmForms::Description() {
    return GetProcessDescriptionXML();
}

}  // namespace watermark
