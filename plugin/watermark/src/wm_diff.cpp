/*
 * Writes differences between two watermark states as JSON and reads settings back from JSON.
 * WmDiffToJSON walks the settings, vu and status branches, with DiffJsonMember for WmVu producing
 * the nested vu part. WmSetJSON goes the other way and accepts settings alone, failing when vu or
 * status is present. Both directions merge partial results and stop at the first failure.
 */
#include "watermark/wm_diff.h"

#include "framework/json_diff.h"
#include "framework/json_member.h"
#include "framework/json_text.h"

namespace watermark {

using framework::CJsonResult;
using framework::JSON_NEST_ERRORS;
using framework::JSON_ONLY_PRESENT;
using framework::JsonValue;

// Writes the vu branch as name, settings, wm and then the members, so with the name vu the error
// flag lands at vu.settings.wm.error; channelname sits one level deeper under show.
CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name, const WmVu& current,
                           WmVu& previous) {
    using framework::DiffJsonMember;
    using framework::DiffJsonRecord;
    // The using declarations above make the plain member calls below pick the framework's
    // overloads, since this function's own name would otherwise hide them.
    return DiffJsonRecord(container, flags, name, [&](JsonValue& vu, std::uint32_t vuFlags) {
        return DiffJsonRecord(vu, vuFlags, "settings", [&](JsonValue& settings, std::uint32_t settingsFlags) {
            return DiffJsonRecord(settings, settingsFlags, "wm", [&](JsonValue& wm, std::uint32_t f) {
                // The status needs its own comparison and writer because TresilStatusToJSON
                // produces its JSON form. previous.status is updated inside the writer, so it
                // changes only when that writer runs.
                CJsonResult r = framework::DiffJsonValue(
                    wm, f, "status", [&] { return current.status != previous.status; },
                    [&](JsonValue& candidate) {
                        previous.status = current.status;
                        CJsonResult ignored;
                        TresilStatusToJSON(ignored, candidate, current.status);
                    });
                // Each member is tried only while the result is still good, so after a failure the
                // remaining members are not compared and stay due for a later diff.
                if (r.ok) r.Merge(DiffJsonMember(wm, f, "error", current.error, previous.error));
                if (r.ok)
                    r.Merge(DiffJsonMember(wm, f, "display_error", current.display_error,
                                           previous.display_error));
                if (r.ok) r.Merge(DiffJsonMember(wm, f, "cur_id", current.cur_id, previous.cur_id));
                if (r.ok)
                    r.Merge(DiffJsonMember(wm, f, "cur_channel", current.cur_channel, previous.cur_channel));
                if (r.ok) {
                    r.Merge(DiffJsonMember(wm, f, "channels_name", current.channels_name,
                                           previous.channels_name));
                }
                if (r.ok)
                    r.Merge(DiffJsonMember(wm, f, "showstatus", current.showstatus, previous.showstatus));
                if (r.ok) {
                    r.Merge(DiffJsonRecord(wm, f, "show", [&](JsonValue& show, std::uint32_t showFlags) {
                        return DiffJsonMember(show, showFlags, "channelname", current.show.channelname,
                                              previous.show.channelname);
                    }));
                }
                return r;
            });
        });
    });
}

// Accepts null or an object as the target; other JSON types are refused before anything is
// compared.
CJsonResult WmDiffToJSON(JsonValue& document, const WmState& current, WmState& last, std::uint32_t flags) {
    using framework::DiffJsonRecord;
    if (document.IsNull()) {
        document.SetObject();
        // A new object has no members for JSON_ONLY_PRESENT to go by, so the flag is dropped to
        // let differences create them.
        flags &= ~JSON_ONLY_PRESENT;
    } else if (!document.IsObject()) {
        return framework::NotAnObjectFailure(document);
    }

    CJsonResult result =
        DiffJsonRecord(document, flags, "settings", [&](JsonValue& settings, std::uint32_t sf) {
            return DiffJsonRecord(settings, sf, "wm", [&](JsonValue& wm, std::uint32_t f) {
                CJsonResult r = framework::DiffJsonMember(wm, f, "on", current.settings.on, last.settings.on);
                if (r.ok) {
                    r.Merge(framework::DiffJsonMember(wm, f, "channelname", current.settings.channelname,
                                                      last.settings.channelname));
                }
                return r;
            });
        });
    // Resolves to the WmVu overload defined above, because only DiffJsonRecord is brought in by
    // name within this function.
    if (result.ok) result.Merge(DiffJsonMember(document, flags, "vu", current.vu, last.vu));
    if (result.ok) {
        result.Merge(DiffJsonRecord(document, flags, "status", [&](JsonValue& status, std::uint32_t f) {
            return framework::DiffJsonMember(status, f, "version", current.status.version,
                                             last.status.version);
        }));
    }
    // An object left without members becomes null, so a caller can recognise an empty diff by its
    // type. This also holds for an object that was empty on entry.
    if (result.ok && document.MemberCount() == 0) document.SetNull();
    return result;
}

namespace {

CJsonResult NotAnObject(const JsonValue& value) {
    CJsonResult result(false);
    result << " JSON is not an object but " << framework::JsonValueToText(value);
    return result;
}

// The member `name` of `object` as an object level: absent or null is skipped, a
// non-object fails with `name` on the path (nested under JSON_NEST_ERRORS).
template <class Members>
CJsonResult ApplyLevel(const JsonValue& object, std::uint32_t flags, const char* name, Members&& members) {
    // Absent and null both count as success without a change, so a document may leave out whole
    // levels.
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd() || found->value.IsNull()) return CJsonResult();
    CJsonResult level = found->value.IsObject() ? members(found->value) : NotAnObject(found->value);
    // Levels add their name as the calls return, innermost first: a failure inside wm gets wm and
    // then settings on its path. This needs no check for success, as the name serves error
    // reports.
    level.PushPath(name);
    CJsonResult result;
    result.Merge(level);
    if ((flags & JSON_NEST_ERRORS) && !result.ok) result.NestError();
    return result;
}

}  // namespace

// A null document changes nothing and succeeds. Values are read straight into settings, on before
// channelname, and the second is read only if the first succeeded.
CJsonResult WmSetJSON(const JsonValue& document, WmSettings& settings, std::uint32_t flags) {
    if (document.IsNull()) return CJsonResult();
    if (!document.IsObject()) return NotAnObject(document);

    CJsonResult result = ApplyLevel(document, flags, "settings", [&](const JsonValue& top) {
        return ApplyLevel(top, flags, "wm", [&](const JsonValue& wm) {
            CJsonResult r = framework::ReadJsonMember(wm, flags, "on", settings.on);
            if (r.ok) r.Merge(framework::ReadJsonMember(wm, flags, "channelname", settings.channelname));
            return r;
        });
    });
    // HasMember tests presence, so even a null vu or status makes the call fail. The test comes
    // after the settings were read, so those stay applied although the result is a failure.
    if (result.ok && (document.HasMember("vu") || document.HasMember("status"))) return CJsonResult(false);
    return result;
}

}  // namespace watermark
