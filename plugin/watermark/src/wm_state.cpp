/*
 * Turns the settings, the metering record and the status into JSON, either filling a request that
 * names the members it wants or building the whole form from a null document. The exported writers
 * start with CheckDocument, which settles the flags, and then go down through nested WriteLevel
 * calls whose lambdas write the leaves. Flags are passed by value from level to level, so a level
 * that widens the request affects just what lies below it. Results are merged as the writing goes
 * on, and the first failure stops the members that would follow.
 */
#include "watermark/wm_state.h"

#include "framework/json_member.h"

#include <utility>

namespace watermark {

using framework::CJsonResult;
using framework::JSON_ONLY_PRESENT;
using framework::JsonAlloc;
using framework::JsonValue;

// The document starts out empty and is then filled by a deep copy into its own allocator, so the
// two states share no JSON memory and either one can be destroyed first.
WmState::WmState(const WmState& other) : settings(other.settings), vu(other.vu), status(other.status) {
    document.CopyFrom(other.document, document.GetAllocator());
}

WmState& WmState::operator=(const WmState& other) {
    // Self-assignment has to leave early, because rapidjson's CopyFrom does not accept its own
    // value as the source.
    if (this == &other) return *this;
    settings = other.settings;
    vu = other.vu;
    status = other.status;
    document.CopyFrom(other.document, document.GetAllocator());
    return *this;
}

namespace {

// A null document becomes an object and asks for everything; any other non-object fails.
CJsonResult CheckDocument(JsonValue& document, std::uint32_t& flags) {
    if (document.IsNull()) {
        document.SetObject();
        // The flags are the caller's own variable: with the bit cleared here, the levels that the
        // caller writes afterwards add members that the document does not have yet.
        flags &= ~JSON_ONLY_PRESENT;
        return CJsonResult();
    }
    if (!document.IsObject()) return framework::NotAnObjectFailure(document);
    return CJsonResult();
}

// One level of the form: the member `name` of `container`, an object whose members
// `members(level, flags)` writes in order. A request that gives the level as null asks for
// all of it; a level that ends without members is null (and removed when it came from the
// request).
template <class Members>
CJsonResult WriteLevel(JsonValue& container, std::uint32_t flags, const char* name, Members&& members) {
    return framework::WriteJsonMemberWith(container, flags, name,
                                          [&](JsonValue& level, std::uint32_t levelFlags) {
                                              // A request of {"settings":null} therefore gets the
                                              // whole settings level, while a sibling level that
                                              // it does not name is still treated by the original
                                              // flags.
                                              if (level.IsNull()) {
                                                  level.SetObject();
                                                  levelFlags &= ~JSON_ONLY_PRESENT;
                                              } else if (!level.IsObject()) {
                                                  return framework::NotAnObjectFailure(level);
                                              }
                                              CJsonResult result = members(level, levelFlags);
                                              // An empty level becomes null only on success; after
                                              // a failure the level stays as it is and the error
                                              // goes up unchanged.
                                              if (result.ok && level.MemberCount() == 0) level.SetNull();
                                              return result;
                                          });
}

JsonValue NamesArray(const std::vector<std::string>& names) {
    JsonValue array(rapidjson::kArrayType);
    // The size is known, so the array is reserved once and does not grow while the names are
    // added.
    array.Reserve(static_cast<rapidjson::SizeType>(names.size()), JsonAlloc());
    for (const std::string& n : names) {
        // Passing the allocator makes rapidjson copy the characters, so the JSON stays valid after
        // the vector changes. The explicit length also keeps a name that contains a zero byte
        // whole.
        array.PushBack(JsonValue(n.data(), static_cast<rapidjson::SizeType>(n.size()), JsonAlloc()),
                       JsonAlloc());
    }
    return array;
}

// "channels_name" as the whole array, or one name when the request names "channels_name[i]".
CJsonResult WriteChannelNames(JsonValue& level, std::uint32_t flags, const std::vector<std::string>& names) {
    static constexpr const char* kName = "channels_name";
    const auto found = framework::FindIndexedMember(level, kName);
    if (found.member == level.MemberEnd()) {
        // A request that does not mention the names gets none, and that counts as success.
        if (flags & JSON_ONLY_PRESENT) return CJsonResult();
        // The key can be referenced without a copy because it points to a string literal, which
        // outlives every document.
        level.AddMember(JsonValue(rapidjson::StringRef(kName)), NamesArray(names), JsonAlloc());
        return CJsonResult();
    }
    // A negative index stands for the plain name without brackets, which falls through to the
    // whole array below.
    if (found.index >= 0) {
        const auto index = static_cast<std::size_t>(found.index);
        // With three names the indexes 0 to 2 are good and "channels_name[3]" fails. An empty list
        // refuses every index.
        if (index >= names.size()) {
            CJsonResult result(false);
            result << "JSON bad index " << found.index << " in a vector of size " << names.size();
            result.PushPath(kName);
            return result;
        }
        const std::string& n = names[index];
        // Only the value is replaced. The member keeps the name from the request, brackets
        // included, so the requester finds its answer under the key it asked for.
        found.member->value.SetString(n.data(), static_cast<rapidjson::SizeType>(n.size()), JsonAlloc());
        return CJsonResult();
    }
    found.member->value = NamesArray(names);
    return CJsonResult();
}

// Nests levelName, then "wm", then the two leaves. Both WmSettingsToJSON and WmGetJSON come
// through here, so a settings member added in this place shows up in both.
CJsonResult WriteSettingsLevel(JsonValue& document, std::uint32_t flags, const char* levelName,
                               const WmSettings& settings) {
    return WriteLevel(document, flags, levelName, [&](JsonValue& top, std::uint32_t topFlags) {
        return WriteLevel(top, topFlags, "wm", [&](JsonValue& wm, std::uint32_t f) {
            CJsonResult r = framework::WriteJsonMember(wm, f, "on", settings.on);
            if (r.ok) r.Merge(framework::WriteJsonMember(wm, f, "channelname", settings.channelname));
            return r;
        });
    });
}

CJsonResult WriteVuWm(JsonValue& wm, std::uint32_t f, const WmVu& vu) {
    using framework::WriteJsonMember;
    // The status is written as its text and not as a number, hence the custom writer. Its flags go
    // unused because a text has no members to choose from.
    CJsonResult r = framework::WriteJsonMemberWith(wm, f, "status", [&](JsonValue& value, std::uint32_t) {
        CJsonResult s;
        TresilStatusToJSON(s, value, vu.status);
        return s;
    });
    // Each step runs only while the result is good, so a failure leaves the earlier members
    // written and the later ones untouched.
    if (r.ok) r.Merge(WriteJsonMember(wm, f, "error", vu.error));
    if (r.ok) r.Merge(WriteJsonMember(wm, f, "display_error", vu.display_error));
    if (r.ok) r.Merge(WriteJsonMember(wm, f, "cur_id", vu.cur_id));
    if (r.ok) r.Merge(WriteJsonMember(wm, f, "cur_channel", vu.cur_channel));
    if (r.ok) r.Merge(WriteChannelNames(wm, f, vu.channels_name));
    if (r.ok) r.Merge(WriteJsonMember(wm, f, "showstatus", vu.showstatus));
    if (r.ok) {
        // The name to show lies one level deeper, at "show" and then "channelname", and a null
        // "show" in the request is filled like any other level.
        r.Merge(WriteLevel(wm, f, "show", [&](JsonValue& show, std::uint32_t showFlags) {
            return WriteJsonMember(show, showFlags, "channelname", vu.show.channelname);
        }));
    }
    return r;
}

}  // namespace

CJsonResult WmSettingsToJSON(JsonValue& document, std::uint32_t flags, const char* levelName,
                             const WmSettings& settings) {
    CJsonResult result = CheckDocument(document, flags);
    if (!result.ok) return result;
    return WriteSettingsLevel(document, flags, levelName, settings);
}

// The metering values lie at levelName, "settings", "wm", one level deeper than those of
// WmSettingsToJSON, which has no "settings" step of its own.
CJsonResult WmVuToJSON(JsonValue& document, std::uint32_t flags, const char* levelName, const WmVu& vu) {
    CJsonResult result = CheckDocument(document, flags);
    if (!result.ok) return result;
    return WriteLevel(document, flags, levelName, [&](JsonValue& top, std::uint32_t topFlags) {
        return WriteLevel(top, topFlags, "settings", [&](JsonValue& settings, std::uint32_t settingsFlags) {
            return WriteLevel(settings, settingsFlags, "wm",
                              [&](JsonValue& wm, std::uint32_t f) { return WriteVuWm(wm, f, vu); });
        });
    });
}

CJsonResult WmGetJSON(JsonValue& document, const WmState& state, std::uint32_t flags) {
    CJsonResult result = CheckDocument(document, flags);
    if (!result.ok) return result;
    result.Merge(WriteSettingsLevel(document, flags, "settings", state.settings));
    // WmVuToJSON checks the document again, but by now it is an object, so that check changes
    // nothing and the flags already settled above are the ones that count.
    if (result.ok) result.Merge(WmVuToJSON(document, flags, "vu", state.vu));
    if (result.ok) {
        result.Merge(WriteLevel(document, flags, "status", [&](JsonValue& status, std::uint32_t f) {
            return framework::WriteJsonMember(status, f, "version", state.status.version);
        }));
    }
    // A request that matched none of the three levels ends as null instead of an empty object, the
    // same rule WriteLevel keeps for its levels.
    if (result.ok && document.MemberCount() == 0) document.SetNull();
    return result;
}

}  // namespace watermark
