/*
 * Produces uniform random numbers by combining two multiplicative generators through a shuffle
 * table. Seed() sets both states and fills the table, and Next() then advances them together.
 * SeedFromKey() only hashes its arguments into baseSeed and leaves the generator state alone.
 */
#include "dsp/random.h"

#include <algorithm>
#include <iterator>

namespace AudioMathTools {

namespace {

constexpr std::int32_t kM1 = 2147483563;
constexpr std::int32_t kM2 = 2147483399;
constexpr std::int32_t kA1 = 40014;
constexpr std::int32_t kA2 = 40692;
constexpr std::int32_t kQ1 = 53668;
constexpr std::int32_t kQ2 = 52774;
constexpr std::int32_t kR1 = 12211;
constexpr std::int32_t kR2 = 3791;
constexpr std::int32_t kTable = 32;
constexpr std::int32_t kDiv = 1 + (kM1 - 1) / kTable;  // 67108862
constexpr double kScale = 1.0 / kM1;
constexpr double kMax = 0.99999999999999;

// Schrage: a x s mod m without leaving 32 bits.
inline void step(std::int32_t& s, std::int32_t a, std::int32_t m, std::int32_t q, std::int32_t r) noexcept {
    const std::int32_t k = s / q;
    s = a * (s - k * q) - k * r;
    if (s < 0) {
        s += m;
    }
}

}  // namespace

EcuyerRandom::EcuyerRandom() noexcept : idum_(1), idum2_(123456789), iy_(0) {
    std::fill(std::begin(iv_), std::end(iv_), 0);
}

void EcuyerRandom::Seed(std::int32_t n) {
    auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
    // A state that is zero modulo m would stay zero for ever, so n = -1, for example, is replaced
    // by 1.
    if (s % kM1 == 0 || s % kM2 == 0) {
        s = 1;
    }
    idum_ = s;
    idum2_ = s;
    // The first 8 of the 40 steps only warm up; the rest fill the table from the top down.
    for (int j = kTable + 7; j >= 0; --j) {
        step(idum_, kA1, kM1, kQ1, kR1);
        if (j < kTable) {
            iv_[j] = idum_;
        }
    }
    iy_ = iv_[0];
}

double EcuyerRandom::Next() {
    step(idum_, kA1, kM1, kQ1, kR1);
    step(idum2_, kA2, kM2, kQ2, kR2);
    // iy_ stays below kM1, so j lies in 0..31.
    const std::int32_t j = iy_ / kDiv;
    iy_ = iv_[j] - idum2_;
    iv_[j] = idum_;
    if (iy_ < 1) {
        iy_ += kM1 - 1;
    }
    const double result = static_cast<double>(iy_) * kScale;
    return std::min(result, kMax);
}

void EcuyerRandom::SeedFromKey(std::int32_t key, std::int32_t count, bool flag) {
    std::uint32_t h = static_cast<std::uint32_t>(key) ^ (static_cast<std::uint32_t>(count) * 0x9E3779B9u);
    if (flag) {
        h ^= 0x5BD1E995u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    baseSeed = static_cast<std::int32_t>(h & 0x3FFFFFFFu);
}

}  // namespace AudioMathTools
