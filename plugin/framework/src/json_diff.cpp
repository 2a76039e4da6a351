/*
 * Reports into a JSON object those values that differ from a remembered previous one. Each
 * DiffJsonMember overload hands DiffJsonValue two callbacks: one compares, the other updates the
 * remembered value and fills a candidate. BeginDiff prepares the container and the candidate, and
 * WriteBackDiff stores the candidate under its name or removes the member.
 */
#include "framework/json_diff.h"

namespace framework {

namespace detail {

// False means that the diff ends here and result tells how: a failure when the container is
// neither null nor an object, a plain success when only present members are wanted and this one is
// absent.
bool BeginDiff(JsonValue& container, std::uint32_t& flags, const char* name, JsonValue& candidate,
               CJsonResult& result) {
    if (container.IsNull()) {
        container.SetObject();
        // A fresh object has no members, so keeping the filter would suppress every value. The
        // flags are a reference, so the caller sees the change too.
        flags &= ~JSON_ONLY_PRESENT;
    } else if (!container.IsObject()) {
        result = NotAnObjectFailure(container);
        return false;
    }
    if (flags & JSON_ONLY_PRESENT) {
        const auto found = container.FindMember(name);
        if (found == container.MemberEnd()) {
            result = CJsonResult();
            return false;
        }
        candidate.CopyFrom(found->value, JsonAlloc());
    }
    return true;
}

void WriteBackDiff(JsonValue& container, const char* name, JsonValue& candidate) {
    const auto found = container.FindMember(name);
    // Null and an empty object both mean that there is nothing to report; an empty array is still
    // written.
    if (candidate.IsNull() || (candidate.IsObject() && candidate.MemberCount() == 0)) {
        if (found != container.MemberEnd()) container.RemoveMember(found);
    } else if (found == container.MemberEnd()) {
        // The key refers to name without copying it, so name must live as long as the container,
        // as a string literal does.
        container.AddMember(JsonValue(rapidjson::StringRef(name)), candidate, JsonAlloc());
    } else {
        found->value = std::move(candidate);
    }
}

}  // namespace detail

namespace {

JsonValue StringValue(const std::string& text) {
    return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), JsonAlloc());
}

}  // namespace

CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name, bool current,
                           bool& previous) {
    return DiffJsonValue(
        container, flags, name, [&] { return current != previous; },
        [&](JsonValue& candidate) {
            // Remembering and reporting share one callback, so the two cannot drift apart.
            previous = current;
            candidate.SetBool(current);
        });
}

CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name,
                           const std::string& current, std::string& previous) {
    return DiffJsonValue(
        container, flags, name, [&] { return current != previous; },
        [&](JsonValue& candidate) {
            previous = current;
            candidate = StringValue(current);
        });
}

CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name, std::int64_t current,
                           std::int64_t& previous) {
    return DiffJsonValue(
        container, flags, name, [&] { return current != previous; },
        [&](JsonValue& candidate) {
            previous = current;
            candidate.SetInt64(current);
        });
}

CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name,
                           const std::vector<std::string>& current, std::vector<std::string>& previous) {
    if (container.IsObject()) {
        const auto found = FindIndexedMember(static_cast<const JsonValue&>(container), name);
        // FindIndexedMember also returns an exact match, so the second look-up singles out a
        // container that holds name[2] but not name.
        if (found.member != container.MemberEnd() && container.FindMember(name) == container.MemberEnd()) {
            CJsonResult result(false);
            result << "Indexing is not possible for checking changes";
            return result;
        }
    }
    return DiffJsonValue(
        container, flags, name, [&] { return current != previous; },
        [&](JsonValue& candidate) {
            // Assigning element by element lets strings that are already there reuse their
            // storage.
            previous.resize(current.size());
            for (std::size_t i = 0; i < current.size(); ++i)
                previous[i] = current[i];
            // One changed element reports the whole array.
            candidate.SetArray();
            candidate.Reserve(static_cast<rapidjson::SizeType>(current.size()), JsonAlloc());
            for (const std::string& element : current)
                candidate.PushBack(StringValue(element), JsonAlloc());
        });
}

}  // namespace framework
