#pragma once
// Calendar arithmetic shared by every clock implementation.

#include <cstdint>

#include "platform/clock.h"

namespace platform::detail {

// a / b rounded towards negative infinity.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept;

// Calendar fields of `shifted` (an instant moved into the wanted zone), unixSeconds from `instant`.
CalendarTime fieldsOf(UnixMicros shifted, UnixMicros instant) noexcept;

}  // namespace platform::detail
