#include "platform/clock.h"

#include <ctime>

namespace platform
{

namespace
{

using namespace std::chrono;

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
    const sys_time<microseconds> t{microseconds{shifted}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    CalendarTime c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<std::int32_t>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<std::int32_t>(static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<std::int32_t>(hms.hours().count());
    c.minute = static_cast<std::int32_t>(hms.minutes().count());
    c.second = static_cast<std::int32_t>(hms.seconds().count());
    c.microsecond = static_cast<std::int32_t>(hms.subseconds().count());
    c.millisecond = c.microsecond / 1000;
    c.unixSeconds = floorDiv(instant, 1000000);
    return c;
}

class SystemClock final : public IClock
{
  public:
    steady_clock::time_point steadyNow() const noexcept override { return steady_clock::now(); }

    UnixMicros unixNow() const noexcept override
    {
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }

    CalendarTime localCalendarOf(UnixMicros instant) const noexcept override
    {
        // The C runtime's local time (its zone rules, daylight saving included); the offset is the
        // local fields read back as UTC minus the instant.
        const std::time_t seconds = static_cast<std::time_t>(floorDiv(instant, 1000000));
        std::tm tm{};
        if (::localtime_s(&tm, &seconds) != 0)
        {
            return utcCalendar(instant);
        }
        const std::time_t asUtc = ::_mkgmtime(&tm);
        if (asUtc == static_cast<std::time_t>(-1))
        {
            return utcCalendar(instant);
        }
        const std::int64_t offsetSeconds = static_cast<std::int64_t>(asUtc) - static_cast<std::int64_t>(seconds);
        return fieldsOf(instant + offsetSeconds * 1000000, instant);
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
