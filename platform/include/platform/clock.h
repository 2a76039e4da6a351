#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// A calendar time broken down into fields, either UTC or local.
struct CalendarTime {
    std::int32_t year = 1970;      // e.g. 2026
    std::int32_t month = 1;        // 1..12
    std::int32_t day = 1;          // 1..31
    std::int32_t hour = 0;         // 0..23
    std::int32_t minute = 0;       // 0..59
    std::int32_t second = 0;       // 0..60 (60 only for a leap second the system reports)
    std::int32_t millisecond = 0;  // 0..999
    std::int32_t microsecond = 0;  // 0..999999, the whole sub-second part (millisecond == microsecond / 1000)
    std::int64_t unixSeconds =
        0;  // seconds since 1970-01-01 00:00 UTC of the same instant (also for local time)

    friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

// Microseconds since 1970-01-01 00:00 UTC.
using UnixMicros = std::int64_t;

// The whole seconds since 1970 of an instant, rounded down (towards the past also before 1970).
constexpr std::int64_t unixSecondsOf(UnixMicros instant) noexcept {
    return instant / 1000000 - (instant % 1000000 < 0 ? 1 : 0);
}

// The UTC calendar fields of an instant. Pure; handles instants before 1970 too.
CalendarTime utcCalendar(UnixMicros instant) noexcept;

// The calendar fields of an instant shifted by a fixed offset east of UTC (local = UTC + offset);
// unixSeconds stays the instant's own. Pure.
CalendarTime offsetCalendar(UnixMicros instant, std::int32_t offsetMinutes) noexcept;

// The time seam: code that reads a clock reads it through an IClock, so that
// tests can set the time. [any-thread] implementations are safe to call from several threads.
class IClock {
  public:
    virtual ~IClock() = default;

    // Monotonic time for intervals and timeouts; never jumps back.
    virtual std::chrono::steady_clock::time_point steadyNow() const noexcept = 0;

    // Wall-clock time.
    virtual UnixMicros unixNow() const noexcept = 0;

    // The local calendar fields of an instant (the machine's time zone for the system clock).
    virtual CalendarTime localCalendarOf(UnixMicros instant) const noexcept = 0;

    // UTC wall time with milliseconds (and microseconds).
    CalendarTime utcNow() const noexcept { return utcCalendar(unixNow()); }

    // Local wall time with milliseconds (and microseconds).
    CalendarTime localNow() const noexcept { return localCalendarOf(unixNow()); }
};

// The machine's clocks. One process-wide object, never destroyed.
IClock& systemClock() noexcept;

}  // namespace platform
