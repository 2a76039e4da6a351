/*
 * Reads the steady and system clocks and gives local calendar fields. For those, localtime_r
 * supplies just the zone offset in force at the instant, and the shared fieldsOf does the
 * arithmetic.
 */
#include "platform/clock.h"

#include <ctime>

#include "calendar_fields.h"

namespace platform {

namespace {

using detail::fieldsOf;

class SystemClock final : public IClock {
  public:
    std::chrono::steady_clock::time_point steadyNow() const noexcept override {
        return std::chrono::steady_clock::now();
    }

    UnixMicros unixNow() const noexcept override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    CalendarTime localCalendarOf(UnixMicros instant) const noexcept override {
        const std::time_t seconds = static_cast<std::time_t>(unixSecondsOf(instant));
        std::tm tm{};
        // Fails when the year does not fit a tm; the fields are then UTC.
        if (::localtime_r(&seconds, &tm) == nullptr) {
            return utcCalendar(instant);
        }
        // tm_gmtoff is in seconds; historic zones have offsets that are not whole minutes.
        return fieldsOf(instant + static_cast<UnixMicros>(tm.tm_gmtoff) * 1000000, instant);
    }
};

}  // namespace

IClock& systemClock() noexcept {
    // Made once on first use and never deleted, so the reference stays valid during exit too.
    static SystemClock* const clock = new SystemClock();
    return *clock;
}

}  // namespace platform
