#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace platform::testing {

// A clock that moves only when told. Steady and wall time are independent, so a test can move the
// wall clock back without moving steady time. Local time is UTC plus a fixed offset.
// [any-thread] setters and getters may race; each value is one atomic.
class FakeClock final : public IClock {
  public:
    FakeClock() = default;
    explicit FakeClock(UnixMicros wall, std::int32_t localOffsetMinutes = 0)
        : wall_(wall), offsetMinutes_(localOffsetMinutes) {}

    std::chrono::steady_clock::time_point steadyNow() const noexcept override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNanos_.load()));
    }
    UnixMicros unixNow() const noexcept override { return wall_.load(); }
    CalendarTime localCalendarOf(UnixMicros instant) const noexcept override {
        return offsetCalendar(instant, offsetMinutes_.load());
    }

    // Moves steady and wall time forward together by d (d may be zero; negative d is a test error
    // for steady time, so it is applied to wall time only).
    void advance(std::chrono::nanoseconds d) noexcept {
        if (d.count() > 0) {
            steadyNanos_ += d.count();
        }
        wall_ += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    }

    void setSteady(std::chrono::steady_clock::time_point t) noexcept {
        steadyNanos_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    void setUnix(UnixMicros wall) noexcept { wall_ = wall; }
    void setLocalOffsetMinutes(std::int32_t minutes) noexcept { offsetMinutes_ = minutes; }

  private:
    std::atomic<std::int64_t> steadyNanos_{0};
    std::atomic<UnixMicros> wall_{0};
    std::atomic<std::int32_t> offsetMinutes_{0};
};

}  // namespace platform::testing
