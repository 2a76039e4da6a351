#pragma once

#include <chrono>
#include <cstdint>

// The channel's audio as the stand-in driver makes and times it: 48 kHz, two channels of 32-bit
// integer samples, interleaved.

namespace vdriver {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::uint32_t kBytesPerFrame = kChannels * 4;

// Sample `channel` of frame `frame` of the deterministic source with `seed`: the same seed gives
// the same stream on every machine.
std::int32_t patternSample(std::uint64_t seed, std::uint64_t frame, std::uint32_t channel) noexcept;

// Real-time pacing of one open channel. Reads complete as a device that captures at the sample
// rate would fill them: the k-th read's frames are due once all frames read so far have passed at
// 48 kHz since the first read came. A write is late when it arrives after the deadline of the
// read that follows it (taken to be as long as the last one). Pure: the caller passes the time.
class Pacer {
  public:
    using Clock = std::chrono::steady_clock;

    // The time at which a read of `frames` frames, issued at `now`, completes.
    Clock::time_point readDeadline(Clock::time_point now, std::uint32_t frames) noexcept;

    // Whether a write arriving at `now` misses the next read's deadline.
    bool writeIsLate(Clock::time_point now) const noexcept;

  private:
    Clock::time_point dueAfter(std::uint64_t frames) const noexcept;

    bool started_ = false;
    Clock::time_point start_{};
    std::uint64_t framesRead_ = 0;
    std::uint32_t lastFrames_ = 0;
};

}  // namespace vdriver
