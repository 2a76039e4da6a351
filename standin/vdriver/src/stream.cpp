#include "vdriver/stream.h"

namespace vdriver {

std::int32_t patternSample(std::uint64_t seed, std::uint64_t frame, std::uint32_t channel) noexcept {
    // splitmix64 of the sample's position: independent samples without any state to carry.
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + frame * kChannels + channel + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z >> 32));
}

Pacer::Clock::time_point Pacer::dueAfter(std::uint64_t frames) const noexcept {
    // Whole seconds and the rest apart, so that hours of frames stay exact in nanoseconds.
    const std::uint64_t seconds = frames / kSampleRate;
    const std::uint64_t rest = frames % kSampleRate;
    return start_ + std::chrono::seconds(seconds) +
           std::chrono::nanoseconds(rest * 1'000'000'000ull / kSampleRate);
}

Pacer::Clock::time_point Pacer::readDeadline(Clock::time_point now, std::uint32_t frames) noexcept {
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    framesRead_ += frames;
    lastFrames_ = frames;
    return dueAfter(framesRead_);
}

bool Pacer::writeIsLate(Clock::time_point now) const noexcept {
    return started_ && now > dueAfter(framesRead_ + lastFrames_);
}

}  // namespace vdriver
