#pragma once
// Member differences against a client's copy of the state it was last sent.
//
// DiffJsonMember compares one member's current value with the client's previous value;
// when they differ it copies the current value into the previous one and writes the member
// into `container`. Without JSON_ONLY_PRESENT every compared member ends present exactly
// when it changed. With JSON_ONLY_PRESENT the container is also the client's request: only
// the members it names are compared and copied; a member it gives with a value keeps that
// value when nothing changed. A member left null or as an empty object is removed.
//
// The caller holds the lock of the live state for the whole difference.

#include "framework/json_member.h"
#include "framework/json_result.h"
#include "framework/json_types.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace framework {

CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name, bool current,
                           bool& previous);
CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name,
                           const std::string& current, std::string& previous);
CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name, std::int64_t current,
                           std::int64_t& previous);
// A list member present only under an indexed name ("name[2]") cannot be compared and fails.
CJsonResult DiffJsonMember(JsonValue& container, std::uint32_t flags, const char* name,
                           const std::vector<std::string>& current, std::vector<std::string>& previous);

// The scalar rule with the comparison left to the caller: `differs()` tells whether the
// values differ; `update(candidate)` then copies current into previous and writes the
// current value's JSON form into the candidate. Neither is called for a member that the
// request does not name.
template <class Differs, class Update>
CJsonResult DiffJsonValue(JsonValue& container, std::uint32_t flags, const char* name, Differs&& differs,
                          Update&& update);

// The record rule: the member `name` is an object of the record's own members, which
// `members(candidate, flags) -> CJsonResult` diffs in their fixed order, stopping at the
// first failure. A request that gives the record as null asks for all of it; one that
// gives it as something other than an object fails with `name` on the path. On failure
// the container keeps its member as it was.
template <class Members>
CJsonResult DiffJsonRecord(JsonValue& container, std::uint32_t flags, const char* name, Members&& members);

// ---------------------------------------------------------------------------------------

namespace detail {

// Starts the difference of member `name`. A null container becomes an empty object and the
// request's only-present rule is dropped from `flags`; under JSON_ONLY_PRESENT the candidate
// takes the value the request gives the member. Returns false, with `result` set, when the
// difference ends here: a container that is not an object, or a member the request does not name.
bool BeginDiff(JsonValue& container, std::uint32_t& flags, const char* name, JsonValue& candidate,
               CJsonResult& result);

// Removes the member when the candidate is null or an empty object; else adds or replaces.
void WriteBackDiff(JsonValue& container, const char* name, JsonValue& candidate);

}  // namespace detail

template <class Differs, class Update>
CJsonResult DiffJsonValue(JsonValue& container, std::uint32_t flags, const char* name, Differs&& differs,
                          Update&& update) {
    JsonValue candidate;
    CJsonResult ended;
    if (!detail::BeginDiff(container, flags, name, candidate, ended)) return ended;
    if (differs()) update(candidate);
    detail::WriteBackDiff(container, name, candidate);
    return CJsonResult();
}

template <class Members>
CJsonResult DiffJsonRecord(JsonValue& container, std::uint32_t flags, const char* name, Members&& members) {
    JsonValue candidate;
    CJsonResult ended;
    if (!detail::BeginDiff(container, flags, name, candidate, ended)) return ended;
    CJsonResult inner;
    if (candidate.IsNull()) {
        candidate.SetObject();
        flags &= ~JSON_ONLY_PRESENT;  // a null request asks for the whole record
    } else if (!candidate.IsObject()) {
        inner = NotAnObjectFailure(candidate);
    }
    if (inner.ok) {
        inner = std::forward<Members>(members)(candidate, flags);
        if (inner.ok && candidate.MemberCount() == 0) candidate.SetNull();
    }
    CJsonResult result;
    result.Merge(inner.PushPath(name));
    if (result.ok) detail::WriteBackDiff(container, name, candidate);
    return result;
}

}  // namespace framework
