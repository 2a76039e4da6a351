#include "platform/clock.h"

#include <windows.h>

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

// FILETIME counts 100 ns since 1601-01-01 UTC.
constexpr std::int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;

bool toFileTime(std::int64_t unixSeconds, FILETIME& out) noexcept
{
    if (unixSeconds < -kFileTimeOfUnixEpoch / 10000000 || unixSeconds > (INT64_MAX - kFileTimeOfUnixEpoch) / 10000000)
    {
        return false;
    }
    const auto ticks = static_cast<std::uint64_t>(unixSeconds * 10000000 + kFileTimeOfUnixEpoch);
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

std::int64_t ticksOf(const FILETIME& f) noexcept
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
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
        // The zone's offset at that instant (daylight saving included), from the system's rules.
        FILETIME utcFile{};
        SYSTEMTIME utc{};
        SYSTEMTIME local{};
        FILETIME localFile{};
        if (!toFileTime(floorDiv(instant, 1000000), utcFile) || !::FileTimeToSystemTime(&utcFile, &utc) ||
            !::SystemTimeToTzSpecificLocalTimeEx(nullptr, &utc, &local) ||
            !::SystemTimeToFileTime(&local, &localFile))
        {
            return utcCalendar(instant);
        }
        const std::int64_t offsetSeconds = (ticksOf(localFile) - ticksOf(utcFile)) / 10000000;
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
