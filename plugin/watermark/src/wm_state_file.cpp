/*
 * Reads the saved settings form into a record and writes the live record back out, under a lock
 * shared with the owner of the settings. WmStateSettings holds references to both the record and
 * the mutex, so these must outlive it. Applying settings only reports whether they changed;
 * handing them to the processor is a separate call.
 */
#include "watermark/wm_state_file.h"

#include "framework/json_member.h"

namespace watermark {

using framework::CJsonResult;
using framework::JsonValue;

CJsonResult WmReadStateSettings(const JsonValue& settings, WmSettings& record) {
    return framework::ReadStateSettingsForm(settings, "wm", [&](const JsonValue& wm, std::uint32_t flags) {
        CJsonResult r = framework::ReadJsonMember(wm, flags, "on", record.on);
        // The second member is read even when the first one failed, and the merge carries both
        // outcomes.
        r.Merge(framework::ReadJsonMember(wm, flags, "channelname", record.channelname));
        return r;
    });
}

WmStateSettings::WmStateSettings(WmSettings& settings, std::mutex& settingsLock,
                                 std::function<void()> reloadIntoProcessor)
    : settings_(settings), lock_(settingsLock), reload_(std::move(reloadIntoProcessor)) {}

CJsonResult WmStateSettings::WriteStateSettings(JsonValue& document) {
    std::lock_guard<std::mutex> lock(lock_);
    // Flags of 0 leave JSON_ONLY_PRESENT unset, so the form is written in full.
    return WmSettingsToJSON(document, 0, "settings", settings_);
}

CJsonResult WmStateSettings::ApplyStateSettings(const JsonValue& settings, bool synchronize, bool& changed) {
    std::lock_guard<std::mutex> lock(lock_);
    changed = false;
    if (!synchronize) return WmReadStateSettings(settings, settings_);
    // Reading into a copy keeps a failed or half-read form out of the live record. The comparison
    // then reports a change only when a value really differs, so the same form applied twice sets
    // changed once.
    WmSettings copy = settings_;
    CJsonResult result = WmReadStateSettings(settings, copy);
    if (result.ok && !(copy == settings_)) {
        settings_ = std::move(copy);
        changed = true;
    }
    return result;
}

// Takes no lock itself, and an empty callback is skipped.
void WmStateSettings::ReloadStateIntoProcessor() {
    if (reload_) reload_();
}

}  // namespace watermark
