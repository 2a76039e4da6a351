/*
 * Works out after how long a time code of a given bit width should start over, as a round period
 * that fits into its span. The constructor does all the work: it splits the span into units, keeps
 * only the largest nonzero one, rounds it down to a divisor of a day, and derives the period in
 * milliseconds, seconds, samples and steps.
 */
#include "frontend/timecode_period.h"

#include <cmath>
#include <iterator>

namespace AudioWM {

namespace {

// Divisors of a day in each unit, ascending.
constexpr int32_t kHourDivisors[] = {1, 2, 3, 4, 6, 8, 12};
constexpr int32_t kMinuteDivisors[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12, 15,
                                       16, 18, 20, 24, 30, 32, 36, 40, 45, 48};
constexpr int32_t kSecondDivisors[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12, 15, 16, 18,
                                       20, 24, 25, 27, 30, 32, 36, 40, 45, 48, 50, 54};

template <std::size_t N>
int32_t LargestNotAbove(const int32_t (&divisors)[N], int32_t value) {
    // Starts from 1, so the value must be at least 1 for the result not to exceed it.
    int32_t best = divisors[0];
    for (int32_t d : divisors)
        if (d <= value) best = d;
    return best;
}

int32_t DaysInYear(int32_t year) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 366 : 365;
}

}  // namespace

TimecodePeriod::TimecodePeriod(int32_t bits, int64_t samplesPerStep, int32_t layerCount,
                               const platform::IClock& clock)
    : bits_(bits),
      samplesPerStep_(samplesPerStep),
      stepLength_(double(samplesPerStep) / 48000.0),
      layerCount_(layerCount) {
    int64_t hours = 0, minutes = 0, seconds = 0, days = 0;
    if (bits_ >= 1) {
        // With 16 bits and a step of 48000 samples the span is 65536 s, or 18 h 12 min 16 s. The
        // hours are cut to 12, and the period is 43200 s.
        const double spanMs = std::ldexp(1.0, bits_) * stepLength_ * 1000.0;
        // A span beyond the 64-bit range is far longer than a year and is limited below anyway.
        const uint64_t span = spanMs >= 1.8e19 ? UINT64_MAX : spanMs <= 0.0 ? 0 : uint64_t(spanMs);
        days = int64_t(span / 86400000u);
        const uint64_t r = span % 86400000u;
        hours = int64_t(r / 3600000u);
        minutes = int64_t((r % 3600000u) / 60000u);
        seconds = int64_t((r % 60000u) / 1000u);
    }
    if (days < 1) {
        if (hours >= 1) {
            hours_ = LargestNotAbove(kHourDivisors, int32_t(hours));
        } else if (minutes >= 1) {
            minutes_ = LargestNotAbove(kMinuteDivisors, int32_t(minutes));
        } else if (seconds >= 1) {
            seconds_ = LargestNotAbove(kSecondDivisors, int32_t(seconds));
        }
    } else {
        // With a single layer, whole days are not limited to the current year's length.
        if (layerCount_ != 1) {
            const int32_t yearDays = DaysInYear(clock.utcNow().year);
            if (days > yearDays) days = yearDays;
        }
        days_ = days > INT32_MAX ? INT32_MAX : int32_t(days);
    }
    periodMilliseconds_ =
        (int64_t(minutes_) * 60 + int64_t(hours_) * 3600 + int64_t(days_) * 86400 + seconds_) * 1000 +
        milliseconds_;
    periodSeconds_ = periodMilliseconds_ / 1000;
    periodSamples_ = periodSeconds_ * 48000;
    // A step length of zero gives no steps instead of a division by zero.
    periodSteps_ = stepLength_ > 0.0 ? int64_t(double(periodSeconds_) / stepLength_) : 0;
}

}  // namespace AudioWM
