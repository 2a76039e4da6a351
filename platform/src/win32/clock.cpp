#include "platform/clock.h"

#include <ctime>

#include "calendar_fields.h"

namespace platform {

namespace {

using namespace std::chrono;

using detail::fieldsOf;

class SystemClock final : public IClock {
  public:
    steady_clock::time_point steadyNow() const noexcept override { return steady_clock::now(); }

    UnixMicros unixNow() const noexcept override {
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }

    CalendarTime localCalendarOf(UnixMicros instant) const noexcept override {
        // The C runtime's local time (its zone rules, daylight saving included); the offset is the
        // local fields read back as UTC minus the instant.
        const std::time_t seconds = static_cast<std::time_t>(unixSecondsOf(instant));
        std::tm tm{};
        if (::localtime_s(&tm, &seconds) != 0) {
            return utcCalendar(instant);
        }
        const std::time_t asUtc = ::_mkgmtime(&tm);
        if (asUtc == static_cast<std::time_t>(-1)) {
            return utcCalendar(instant);
        }
        const std::int64_t offsetSeconds =
            static_cast<std::int64_t>(asUtc) - static_cast<std::int64_t>(seconds);
        return fieldsOf(instant + offsetSeconds * 1000000, instant);
    }
};

}  // namespace

IClock& systemClock() noexcept {
    static SystemClock* const clock = new SystemClock();
    return *clock;
}

}  // namespace platform
