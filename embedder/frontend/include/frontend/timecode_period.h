#pragma once
// The period after which a time code wraps: whole hours, minutes or seconds that divide a day and
// fit into the time code's range, or whole days when the range covers at least one day.

#include <cstdint>

#include "platform/clock.h"

namespace AudioWM {

class TimecodePeriod {
  public:
    // bits: time-code bit count; samplesPerStep: samples at 48000 Hz per time-code step (the
    // worker's cycle length); layerCount: 1 lets a period of whole days exceed the current year,
    // any other value limits it to the days of the current UTC year read from clock.
    TimecodePeriod(int32_t bits, int64_t samplesPerStep, int32_t layerCount,
                   const platform::IClock& clock = platform::systemClock());

    int64_t GetPeriodInSeconds() const { return periodSeconds_; }
    int64_t GetPeriodInSamples() const { return periodSamples_; }
    int64_t GetSamplesPerStep() const { return samplesPerStep_; }
    double GetStepLength() const { return stepLength_; }  // seconds
    int64_t GetPeriodInMilliseconds() const { return periodMilliseconds_; }
    int64_t GetPeriodInSteps() const { return periodSteps_; }

    // The chosen period split into units; at most one of days, hours, minutes, seconds is non-zero.
    int32_t Days() const { return days_; }
    int32_t Hours() const { return hours_; }
    int32_t Minutes() const { return minutes_; }
    int32_t Seconds() const { return seconds_; }

  private:
    int32_t days_ = 0;
    int32_t hours_ = 0;
    int32_t minutes_ = 0;
    int32_t seconds_ = 0;
    int32_t milliseconds_ = 0;
    int32_t bits_;
    int32_t sampleRate_ = 48000;
    int64_t samplesPerStep_;
    double stepLength_;
    int32_t layerCount_;
    int64_t periodMilliseconds_ = 0;
    int64_t periodSeconds_ = 0;
    int64_t periodSamples_ = 0;
    int64_t periodSteps_ = 0;
};

}  // namespace AudioWM
