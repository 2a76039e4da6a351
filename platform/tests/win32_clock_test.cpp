/*
 * Sets the C runtime's time zone to known offsets and checks that the system clock's local
 * calendar agrees with plain offset arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"

namespace {

// The C runtime takes its zone from TZ when set; restores the previous zone on destruction.
class ScopedZone {
  public:
    explicit ScopedZone(const std::string& zone) {
        const char* old = std::getenv("TZ");
        if (old != nullptr) {
            // Copied at once, since the pointer from getenv need not survive the change of the
            // variable below.
            previous_ = old;
            hadPrevious_ = true;
        }
        _putenv_s("TZ", zone.c_str());
        _tzset();
    }
    ~ScopedZone() {
        _putenv_s("TZ", hadPrevious_ ? previous_.c_str() : "");
        _tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

  private:
    std::string previous_;
    bool hadPrevious_ = false;
};

TEST(Win32Clock, LocalCalendarFollowsTheZoneOffset) {
    struct Case {
        const char* zone;
        std::int32_t offsetMinutes;  // east of UTC
    };
    // TZ counts hours west of UTC as positive, so the signs are reversed: "BBB+5" is 300 minutes
    // behind UTC.
    const Case cases[] = {
        {"UTC0", 0},
        {"AAA-1", 60},
        {"BBB+5", -300},
        {"CCC-5:30", 330},
    };
    // One hour east, this instant already falls in 2027, so the year must roll over too.
    const platform::UnixMicros instant = 1798761599LL * 1000000 + 250000;  // 2026-12-31 23:59:59.25 UTC
    for (const auto& c : cases) {
        ScopedZone zone(c.zone);
        EXPECT_EQ(platform::systemClock().localCalendarOf(instant),
                  platform::offsetCalendar(instant, c.offsetMinutes))
            << c.zone;
    }
}

}  // namespace
