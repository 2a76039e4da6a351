/*
 * Turns microsecond instants into calendar fields by integer arithmetic alone. Both public
 * functions go through detail::fieldsOf, which splits the shifted instant into days, time of day
 * and microseconds. Only unixSeconds comes from the unshifted instant, so it is the same in every
 * zone.
 */
#include <cstdint>

#include "calendar_fields.h"
#include "platform/clock.h"

namespace platform {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (the civil-from-days algorithm).
void civilFromDays(std::int64_t z, std::int32_t& year, std::int32_t& month, std::int32_t& day) noexcept {
    // Counts days from 0000-03-01 instead, so that a leap day falls at the end of its counted
    // year.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months count from March as 0: mp 10 and 11 are January and February, which belong to the
    // next civil year, hence the 1 added below.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    month = static_cast<std::int32_t>(m);
    day = static_cast<std::int32_t>(d);
}

}  // namespace

namespace detail {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    // Integer division truncates towards zero: -1 / 86400 gives 0 with remainder -1, and the step
    // down makes it day -1, leaving second 86399 of that day.
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

CalendarTime fieldsOf(UnixMicros shifted, UnixMicros instant) noexcept {
    CalendarTime t;
    const std::int64_t seconds = unixSecondsOf(shifted);
    const auto micros = static_cast<std::int32_t>(shifted - seconds * 1000000);
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t secOfDay = seconds - days * 86400;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<std::int32_t>(secOfDay / 3600);
    t.minute = static_cast<std::int32_t>(secOfDay / 60 % 60);
    t.second = static_cast<std::int32_t>(secOfDay % 60);
    t.microsecond = micros;
    t.millisecond = micros / 1000;
    t.unixSeconds = unixSecondsOf(instant);
    return t;
}

}  // namespace detail

CalendarTime utcCalendar(UnixMicros instant) noexcept {
    return detail::fieldsOf(instant, instant);
}

CalendarTime offsetCalendar(UnixMicros instant, std::int32_t offsetMinutes) noexcept {
    return detail::fieldsOf(instant + static_cast<UnixMicros>(offsetMinutes) * 60 * 1000000, instant);
}

}  // namespace platform
