/*
 * Checks the conversion of microsecond instants to calendar fields, the system clock and the fake
 * clock that other tests can drive by hand. Expected values are whole calendar records written out
 * field by field, so a comparison covers the date, the fractions and the Unix seconds together.
 * The fake clock test is one sequence in which each step builds on the state left by the one
 * before.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/testing/fake_clock.h"

namespace {

using platform::CalendarTime;

// Milliseconds are derived by whole division and repeat part of the microseconds, they do not add
// to them: 123456 gives 123, and 500 gives 0.
CalendarTime fields(int y, int mo, int d, int h, int mi, int s, int us, std::int64_t unix) {
    CalendarTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.microsecond = us;
    t.millisecond = us / 1000;
    t.unixSeconds = unix;
    return t;
}

TEST(Clock, UtcCalendarOfInstants) {
    struct Case {
        platform::UnixMicros instant;
        CalendarTime expected;
    };
    // One microsecond before the epoch must round down to second -1 with 999999 microseconds, not
    // towards zero. The years 2000 and 2100 cover the century rule: the first has a 29 February,
    // the second goes from 28 February straight to 1 March.
    const Case cases[] = {
        {0, fields(1970, 1, 1, 0, 0, 0, 0, 0)},
        {1, fields(1970, 1, 1, 0, 0, 0, 1, 0)},
        {-1, fields(1969, 12, 31, 23, 59, 59, 999999, -1)},
        {951782400LL * 1000000 + 123456, fields(2000, 2, 29, 0, 0, 0, 123456, 951782400)},
        {4107542399LL * 1000000 + 999000, fields(2100, 2, 28, 23, 59, 59, 999000, 4107542399)},
        {4107542400LL * 1000000, fields(2100, 3, 1, 0, 0, 0, 0, 4107542400)},
        {1798761599LL * 1000000 + 500, fields(2026, 12, 31, 23, 59, 59, 500, 1798761599)},
        {-2208988800LL * 1000000, fields(1900, 1, 1, 0, 0, 0, 0, -2208988800)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instant);
        EXPECT_EQ(platform::utcCalendar(c.instant), c.expected);
    }
}

TEST(Clock, OffsetCalendarShiftsFieldsButNotTheInstant) {
    const platform::UnixMicros instant = 1798761599LL * 1000000 + 250000;  // 2026-12-31 23:59:59.25 UTC
    // Offsets are minutes east of UTC. Adding 60 carries the hour into the next day, month and
    // year; -330 takes off five and a half hours, from 23:59:59 to 18:29:59. The Unix seconds stay
    // put in both.
    EXPECT_EQ(platform::offsetCalendar(instant, 60), fields(2027, 1, 1, 0, 59, 59, 250000, 1798761599));
    EXPECT_EQ(platform::offsetCalendar(instant, -330), fields(2026, 12, 31, 18, 29, 59, 250000, 1798761599));
}

TEST(Clock, SystemLocalTimeMatchesTheCLibrary) {
    const platform::IClock& clock = platform::systemClock();
    const platform::UnixMicros instant = 1781000000LL * 1000000 + 7000;
    const std::time_t seconds = 1781000000;
    std::tm tm{};
    // The expected fields come from the C library in the machine's own time zone, so the test
    // holds wherever it runs.
    ASSERT_NE(::localtime_r(&seconds, &tm), nullptr);
    const CalendarTime local = clock.localCalendarOf(instant);
    EXPECT_EQ(local.year, tm.tm_year + 1900);
    EXPECT_EQ(local.month, tm.tm_mon + 1);
    EXPECT_EQ(local.day, tm.tm_mday);
    EXPECT_EQ(local.hour, tm.tm_hour);
    EXPECT_EQ(local.minute, tm.tm_min);
    EXPECT_EQ(local.second, tm.tm_sec);
    EXPECT_EQ(local.millisecond, 7);
    EXPECT_EQ(local.unixSeconds, 1781000000);
}

TEST(Clock, SystemSteadyTimeNeverGoesBack) {
    const platform::IClock& clock = platform::systemClock();
    const auto a = clock.steadyNow();
    const auto b = clock.steadyNow();
    // Two readings may fall on the same tick, so equal values are accepted.
    EXPECT_LE(a, b);
}

TEST(FakeClock, MovesOnlyWhenTold) {
    platform::testing::FakeClock clock(1798761599LL * 1000000, 120);
    const auto steady0 = clock.steadyNow();
    EXPECT_EQ(clock.utcNow(), fields(2026, 12, 31, 23, 59, 59, 0, 1798761599));
    EXPECT_EQ(clock.localNow(), fields(2027, 1, 1, 1, 59, 59, 0, 1798761599));
    EXPECT_EQ(clock.steadyNow(), steady0);

    // One and a half seconds after 23:59:59 is half a second into the new year, and both clocks
    // move by the same amount.
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.steadyNow() - steady0, std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.utcNow(), fields(2027, 1, 1, 0, 0, 0, 500000, 1798761600));

    // The wall clock may be set back (a time correction) while steady time stays.
    clock.setUnix(0);
    EXPECT_EQ(clock.utcNow(), fields(1970, 1, 1, 0, 0, 0, 0, 0));
    EXPECT_EQ(clock.steadyNow() - steady0, std::chrono::milliseconds(1500));

    // Changing the offset moves only the local fields: instant 0 now reads 23:00 on the day
    // before, still with Unix seconds 0.
    clock.setLocalOffsetMinutes(-60);
    EXPECT_EQ(clock.localNow(), fields(1969, 12, 31, 23, 0, 0, 0, 0));

    const auto later = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    clock.setSteady(later);
    EXPECT_EQ(clock.steadyNow(), later);
}

}  // namespace
