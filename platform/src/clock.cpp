#include "platform/clock.h"

#include <ctime>

namespace platform
{

namespace
{

// Days since 1970-01-01 to a proleptic Gregorian date (the civil-from-days algorithm).
void civilFromDays(std::int64_t z, std::int32_t& year, std::int32_t& month, std::int32_t& day) noexcept
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    month = static_cast<std::int32_t>(m);
    day = static_cast<std::int32_t>(d);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
    {
        --q;
    }
    return q;
}

// Calendar fields of `shifted` (an instant moved into the wanted zone), unixSeconds from `instant`.
CalendarTime fieldsOf(UnixMicros shifted, UnixMicros instant) noexcept
{
    CalendarTime t;
    const std::int64_t seconds = floorDiv(shifted, 1000000);
    const auto micros = static_cast<std::int32_t>(shifted - seconds * 1000000);
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t secOfDay = seconds - days * 86400;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<std::int32_t>(secOfDay / 3600);
    t.minute = static_cast<std::int32_t>(secOfDay / 60 % 60);
    t.second = static_cast<std::int32_t>(secOfDay % 60);
    t.microsecond = micros;
    t.millisecond = micros / 1000;
    t.unixSeconds = floorDiv(instant, 1000000);
    return t;
}

class SystemClock final : public IClock
{
  public:
    std::chrono::steady_clock::time_point steadyNow() const noexcept override
    {
        return std::chrono::steady_clock::now();
    }

    UnixMicros unixNow() const noexcept override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    CalendarTime localCalendarOf(UnixMicros instant) const noexcept override
    {
        const std::time_t seconds = static_cast<std::time_t>(floorDiv(instant, 1000000));
        std::tm tm{};
        if (::localtime_r(&seconds, &tm) == nullptr)
        {
            return utcCalendar(instant);
        }
        // tm_gmtoff is in seconds; historic zones have offsets that are not whole minutes.
        return fieldsOf(instant + static_cast<UnixMicros>(tm.tm_gmtoff) * 1000000, instant);
    }
};

}  // namespace

CalendarTime utcCalendar(UnixMicros instant) noexcept
{
    return fieldsOf(instant, instant);
}

CalendarTime offsetCalendar(UnixMicros instant, std::int32_t offsetMinutes) noexcept
{
    return fieldsOf(instant + static_cast<UnixMicros>(offsetMinutes) * 60 * 1000000, instant);
}

IClock& systemClock() noexcept
{
    static SystemClock* const clock = new SystemClock();
    return *clock;
}

}  // namespace platform
