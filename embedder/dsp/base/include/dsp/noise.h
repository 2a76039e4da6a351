#pragma once
// Normally distributed float values (Box-Muller, cosine branch only) for the
// worker's noise buffers.

#include <cstdint>
#include <vector>

namespace dsp {

// 15-bit linear congruential generator: state = state x 214013 + 2531011
// (mod 2^32), output (state >> 16) & 0x7FFF, so 0..32767 on every platform.
class Rand15 {
  public:
    explicit Rand15(std::uint32_t seed = 0) noexcept : state_(seed) {}
    void seed(std::uint32_t s) noexcept { state_ = s; }
    int next() noexcept {
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7FFFu);
    }

  private:
    std::uint32_t state_;
};

// Each object owns its generator, seeded with 0 at construction and at
// restart, so its sequence depends on nothing else in the process.
// One thread at a time; no lock.
class GaussianNoise {
  public:
    GaussianNoise(float mean, float deviation);
    // Reseeds with 0 and empties both queues; mean and deviation stay.
    void restart();
    // Two uniform draws in (0, 1) per value; 0 and 1 are never used.
    float next();

    float mean() const noexcept { return mean_; }
    float deviation() const noexcept { return deviation_; }

  private:
    Rand15 rand_;
    std::vector<float> uniform_;
    std::vector<float> output_;
    float mean_;
    float deviation_;
    double pi_ = 3.141592653589793;
};

}  // namespace dsp
