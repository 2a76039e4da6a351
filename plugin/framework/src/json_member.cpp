/*
 * Reads and writes single typed members of JSON objects and reports problems as CJsonResult
 * values. The readers share ReadMember, which checks the object, looks up the name, hands the
 * value to a converter for the type and adds the name to the error's path; the writers pass a fill
 * function to WriteJsonMemberWith. A missing or null member is a success that leaves the
 * destination as it was, so callers set their defaults beforehand. FindIndexedMember also finds
 * names with an index, such as gain[2].
 */
#include "framework/json_member.h"

#include "framework/json_text.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

namespace framework {

namespace {

// The common frame of every member reader: object checks, look-up, path and nesting.
template <class Convert>
CJsonResult ReadMember(const JsonValue& object, std::uint32_t flags, const char* name, Convert&& convert) {
    // A null object reads like one without members. With JSON_REQUIRE_OBJECT it fails instead,
    // with an empty message.
    if (object.IsNull()) return CJsonResult((flags & JSON_REQUIRE_OBJECT) == 0);
    if (!object.IsObject()) return NotAnObjectFailure(object);
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd() || found->value.IsNull()) return CJsonResult();

    CJsonResult member = convert(found->value);
    CJsonResult result;
    // The name is pushed before the merge because Merge takes the path over from a failed result.
    result.Merge(member.PushPath(name));
    // After nesting, the result is ok again and the failure sits in its nested list, so the caller
    // can go on with the other members and report this one as a warning.
    if ((flags & JSON_NEST_ERRORS) && !result.ok) result.NestError();
    return result;
}

template <class Object, class Iterator>
IndexedMember<Iterator> FindIndexed(Object& object, const char* name) {
    // The exact name comes first: an object with both gain[2] and gain yields gain, with index -1.
    const auto exact = object.FindMember(name);
    if (exact != object.MemberEnd()) return {exact, -1};

    const std::size_t nameLength = std::strlen(name);
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        // The member name up to its first zero byte.
        const char* text = it->name.GetString();
        const std::size_t length = std::strlen(text);
        // The length test has to come first; it keeps the comparison and the look at
        // text[nameLength] inside the text.
        if (length <= nameLength || std::memcmp(text, name, nameLength) != 0 || text[nameLength] != '[')
            continue;
        const char* pos = text + nameLength + 1;
        const char* end = text + length;
        while (pos != end && std::isspace(static_cast<unsigned char>(*pos)))
            ++pos;
        if (pos != end && *pos == '+') {
            ++pos;
            // from_chars takes no sign after an explicit '+'.
            if (pos == end || !std::isdigit(static_cast<unsigned char>(*pos))) continue;
        }
        // For gain[ +2] the blank and the plus are already skipped, and index becomes 2.
        // from_chars takes a minus sign, so the index can be negative and callers have to check
        // its range.
        std::ptrdiff_t index = 0;
        const auto [next, error] = std::from_chars(pos, end, index);
        if (error != std::errc() || next == pos) continue;  // no digits, or out of range
        // The first usable match in the object's member order wins.
        return {it, index};
    }
    return {object.MemberEnd(), -1};
}

}  // namespace

// One shared constant, so the returned reference stays valid for callers after the call.
const JsonValue& JsonNull() {
    static const JsonValue null;
    return null;
}

CJsonResult NotAnObjectFailure(const JsonValue& value) {
    CJsonResult result(false);
    result << "Invalid JSON syntax: waiting for an object but has " << JsonValueToText(value);
    return result;
}

CJsonResult ReadJsonMember(const JsonValue& object, std::uint32_t flags, const char* name,
                           std::string& dest) {
    // The destination is written only when the value passes both checks; after a failure it keeps
    // its old text.
    return ReadMember(object, flags, name, [&](const JsonValue& value) {
        CJsonResult r;
        if (!value.IsString()) {
            r.ok = false;
            r << " JSON is not a String but " << JsonValueToText(value);
        } else if (value.GetStringLength() > kJsonMaxTextBytes) {
            r.ok = false;
            r << " JSON String longer than " << kJsonMaxTextBytes << " bytes";
        } else {
            dest.assign(value.GetString());  // up to the first zero byte
        }
        return r;
    });
}

CJsonResult ReadJsonMember(const JsonValue& object, std::uint32_t flags, const char* name, bool& dest) {
    return ReadMember(object, flags, name, [&](const JsonValue& value) {
        CJsonResult r;
        if (!value.IsBool()) {
            r.ok = false;
            r << " JSON is not a Bool but " << JsonValueToText(value);
        } else {
            dest = value.IsTrue();
        }
        return r;
    });
}

CJsonResult ReadJsonMember(const JsonValue& object, std::uint32_t flags, const char* name,
                           std::int64_t& dest) {
    return ReadMember(object, flags, name, [&](const JsonValue& value) {
        constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
        // The range is symmetric, so an accepted value can be negated without overflow:
        // -9223372036854775807 passes, while one less is refused.
        constexpr std::int64_t kLow = -kHigh;
        CJsonResult r;
        // A number written as 1.0 or one above kHigh is no Int64 for the library either and gets
        // this message, which leaves the range message to the single value below kLow.
        if (!value.IsInt64()) {
            r.ok = false;
            r << " JSON is not a Number but " << JsonValueToText(value);
        } else if (value.GetInt64() < kLow) {
            r.ok = false;
            r << "JSON value " << value.GetInt64() << ": out of range[" << kLow << "," << kHigh << "]";
        } else {
            dest = value.GetInt64();
        }
        return r;
    });
}

CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name,
                            std::string_view value) {
    return WriteJsonMemberWith(object, flags, name, [&](JsonValue& candidate, std::uint32_t) {
        // With an allocator SetString copies the bytes, so value may go away after the call.
        candidate.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), JsonAlloc());
        return CJsonResult();
    });
}

// Without this overload a string literal would pick the bool version, since pointer to bool is a
// built-in conversion and string_view a user-defined one. The pointer must not be null.
CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, const char* value) {
    return WriteJsonMember(object, flags, name, std::string_view(value));
}

CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name,
                            const std::string& value) {
    return WriteJsonMember(object, flags, name, std::string_view(value));
}

CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, bool value) {
    return WriteJsonMemberWith(object, flags, name, [&](JsonValue& candidate, std::uint32_t) {
        candidate.SetBool(value);
        return CJsonResult();
    });
}

CJsonResult WriteJsonMember(JsonValue& object, std::uint32_t flags, const char* name, std::int64_t value) {
    return WriteJsonMemberWith(object, flags, name, [&](JsonValue& candidate, std::uint32_t) {
        candidate.SetInt64(value);
        return CJsonResult();
    });
}

IndexedMember<JsonValue::ConstMemberIterator> FindIndexedMember(const JsonValue& object, const char* name) {
    return FindIndexed<const JsonValue, JsonValue::ConstMemberIterator>(object, name);
}

IndexedMember<JsonValue::MemberIterator> FindIndexedMember(JsonValue& object, const char* name) {
    return FindIndexed<JsonValue, JsonValue::MemberIterator>(object, name);
}

}  // namespace framework
