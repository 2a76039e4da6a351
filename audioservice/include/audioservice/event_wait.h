#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audioservice/errors.h"
#include "platform/events.h"

namespace audioservice {

// The result that a failed wait reports as the code of its EventError (WAIT_FAILED).
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// Blocks, without a time limit, until one of `events` is set, resets that one and returns its
// index; when several are set, the first in the list wins and the others stay set. A wait that
// cannot be made (an empty list, a null event) throws EventError "Wait for event" with
// kWaitFailed; a failed reset throws EventError "Cannot open reset event" with the system's code.
// [any-thread]
std::size_t WaitAnyEvent(std::span<platform::ManualResetEvent* const> events);

}  // namespace audioservice
