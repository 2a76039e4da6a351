#pragma once
// Seeded uniform generators for the watermark's pseudo-random carriers: the
// same key must always give the same carriers, so every rule here is fixed.

#include <cstdint>

namespace AudioMathTools {

// Abstract uniform generator. One thread at a time.
class Random {
  public:
    virtual ~Random() = default;
    // Next uniform value in the generator's range.
    virtual double Next() = 0;
    // Restarts the sequence from a seed.
    virtual void Seed(std::int32_t seed) = 0;
    // Derives the base seed from the watermark key (see EcuyerRandom).
    virtual void SeedFromKey(std::int32_t key, std::int32_t count, bool flag) = 0;

    // Written by SeedFromKey; callers seed each sequence with base + index.
    std::int32_t baseSeed = 0;
};

// L'Ecuyer's combined multiplicative congruential generator with a
// Bays-Durham shuffle (the published ran2), in 32-bit arithmetic by
// Schrage's method.
class EcuyerRandom final : public Random {
  public:
    // The state ran2 has before its first seeding; baseSeed is not set.
    EcuyerRandom() noexcept;

    // In (0, 1), at most 0.99999999999999.
    double Next() override;
    // Seeds both generators with n + 1 (wrapping at the largest int). A state
    // that one of the generators could never leave (a multiple of its
    // modulus, such as the 0 of n = -1) becomes 1.
    void Seed(std::int32_t n) override;
    // The key rule. It is part of the carrier definition; recordings depend
    // on it, so it never changes:
    //   h = key (as unsigned 32-bit) xor (count x 0x9E3779B9) [xor 0x5BD1E995
    //   when flag is set], then h ^= h >> 16; h *= 0x85EBCA6B; h ^= h >> 13;
    //   h *= 0xC2B2AE35; h ^= h >> 16 (all mod 2^32);
    //   baseSeed = h & 0x3FFFFFFF.
    // The base seed is thus in [0, 2^30): base + index + 1 stays positive for
    // any index below 2^30.
    void SeedFromKey(std::int32_t key, std::int32_t count, bool flag) override;

    // State, for tests and diagnostics.
    std::int32_t state1() const noexcept { return idum_; }
    std::int32_t state2() const noexcept { return idum2_; }

  private:
    std::int32_t idum_;
    std::int32_t idum2_;
    std::int32_t iy_;
    std::int32_t iv_[32];
};

}  // namespace AudioMathTools
