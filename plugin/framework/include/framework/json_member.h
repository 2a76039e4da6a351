#pragma once
// Typed reading and writing of single members of a JSON object.
//
// The records of the plug-in are read from and written into JSON objects member by member
// with these operations. A failing member's result already carries the member's name on
// its path; the enclosing forms add their own level names. Messages of the member readers
// begin with a blank. Nothing here throws for bad JSON.
//
// `name` texts are put into documents by reference: they must outlive the document (the
// program's constant key texts do).

#include "framework/json_result.h"
#include "framework/json_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace framework {

// A null value for callers whose member is absent.
const JsonValue& JsonNull();

// Reads member `name` of `object` into `dest`. A missing or null member leaves `dest`
// as it is and succeeds. A null object succeeds (fails with an empty text under
// JSON_REQUIRE_OBJECT); any other non-object fails without path. With JSON_NEST_ERRORS a
// failing member is nested and the result is ok. `dest` changes only on success.
// A text member longer than kJsonMaxTextBytes fails (" JSON String longer than 65536 bytes"):
// no text from outside grows the settings, the answers or the state file beyond it.
inline constexpr std::size_t kJsonMaxTextBytes = 64 * 1024;
CJsonResult ReadJsonMember(const JsonValue& object, std::uint32_t flags, const char* name, std::string& dest);
CJsonResult ReadJsonMember(const JsonValue& object, std::uint32_t flags, const char* name, bool& dest);
// Accepts integer notation in -9223372036854775807..9223372036854775807.
CJsonResult ReadJsonMember(const JsonValue& object, std::uint32_t flags, const char* name,
                           std::int64_t& dest);

// Writes the member through `convert(candidate, flags) -> CJsonResult`, which fills the
// candidate value. This is the common rule of every WriteJsonMember:
//  - a null `object` becomes an object and the member is written whatever the flags;
//  - with JSON_ONLY_PRESENT an absent member is not written, and a present non-null
//    member's value is handed to `convert` as template (a deep copy);
//  - a failed conversion leaves `object` unchanged and is returned with `name` on its path;
//  - a new member is appended; a present one is replaced in place, except that a template
//    that ended null or as an empty object removes the member (the last member moves into
//    its place).
template <class Convert>
CJsonResult WriteJsonMemberWith(JsonValue& object, std::uint32_t flags, const char* name, Convert&& convert);

CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, std::string_view value);
CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, const char* value);
CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name,
                            const std::string& value);
CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, bool value);
CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, std::int64_t value);

// A member found by FindIndexedMember; `index` is -1 for an exact name or no member.
template <class Iterator>
struct IndexedMember {
    Iterator member;
    std::ptrdiff_t index;
};

// The member named exactly `name` (index -1), else the first member whose name is `name`
// followed by "[", optional blanks, an optional sign and decimal digits (index = that
// number; what follows the digits is not examined), else the end with index -1.
IndexedMember<JsonValue::ConstMemberIterator> FindIndexedMember(const JsonValue& object, const char* name);
IndexedMember<JsonValue::MemberIterator> FindIndexedMember(JsonValue& object, const char* name);

// "Invalid JSON syntax: waiting for an object but has <value>", without path.
CJsonResult NotAnObjectFailure(const JsonValue& value);

// ---------------------------------------------------------------------------------------

template <class Convert>
CJsonResult WriteJsonMemberWith(JsonValue& object, std::uint32_t flags, const char* name, Convert&& convert) {
    const bool wasNull = object.IsNull();
    if (!wasNull && !object.IsObject()) return NotAnObjectFailure(object);
    if (wasNull) flags &= ~JSON_ONLY_PRESENT;

    JsonValue::MemberIterator found = wasNull ? JsonValue::MemberIterator() : object.FindMember(name);
    const bool present = !wasNull && found != object.MemberEnd();
    if ((flags & JSON_ONLY_PRESENT) && !present) return CJsonResult();

    JsonValue candidate;
    bool fromTemplate = false;
    if ((flags & JSON_ONLY_PRESENT) && !found->value.IsNull()) {
        candidate.CopyFrom(found->value, JsonAlloc());
        fromTemplate = true;
    }

    CJsonResult converted = std::forward<Convert>(convert)(candidate, flags);
    CJsonResult result;
    result.Merge(converted.PushPath(name));
    if (!result.ok) return result;

    if (wasNull) object.SetObject();
    if (!present) {
        object.AddMember(JsonValue(rapidjson::StringRef(name)), candidate, JsonAlloc());
    } else if (fromTemplate &&
               (candidate.IsNull() || (candidate.IsObject() && candidate.MemberCount() == 0))) {
        object.RemoveMember(found);
    } else {
        found->value = std::move(candidate);
    }
    return result;
}

}  // namespace framework
