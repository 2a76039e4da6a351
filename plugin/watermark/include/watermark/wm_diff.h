#pragma once
// Differences of the watermark state against a client's last state, and the application
// of a received settings form.
//
// Neither takes a lock: the caller holds the processing object's settings lock.

#include "framework/json_result.h"
#include "framework/json_types.h"
#include "watermark/wm_state.h"

#include <cstdint>

namespace watermark {

// The status record as a record member `name` of `container`: each changed member is
// written and copied into `previous`. The status code is compared as a number and written
// as its shown text.
framework::CJsonResult DiffJsonMember(framework::JsonValue& container, std::uint32_t flags, const char* name,
                                      const WmVu& current, WmVu& previous);

// Writes into `document` what of `current` differs from `last`, in the form's order, and
// brings `last` up to date member by member. An up-to-date client gets a null document.
// With JSON_ONLY_PRESENT the document is the client's request (only what it names is
// compared and copied). Fails only on a request of the wrong shape, at the first failure.
framework::CJsonResult WmDiffToJSON(framework::JsonValue& document, const WmState& current, WmState& last,
                                    std::uint32_t flags);

// Applies "settings" > "wm" ("on", then "channelname") of `document` to `settings`,
// member by member as read: a failure leaves the members before it applied (undoing them
// is the caller's task). With JSON_NEST_ERRORS failures are nested and the rest is still
// applied. A document that also names "vu" or "status" fails with an empty message.
framework::CJsonResult WmSetJSON(const framework::JsonValue& document, WmSettings& settings,
                                 std::uint32_t flags);

}  // namespace watermark
