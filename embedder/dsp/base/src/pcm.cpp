/*
 * Converts 16-bit and 32-bit PCM to float and back, and makes the dither used on the way back.
 * Towards float, samples are scaled one by one, or each run of adjacent samples is averaged into
 * one output value. Towards integers, each float is scaled to the 32-bit range, raised by a dither
 * value and floored, unless the caller bypasses dithering. The dither is a deterministic stream
 * that takes two generator words per value, and its position carries over between calls that share
 * a generator. The vector loops follow the scalar ones operation for operation, so the two must
 * change together.
 */
#include "dsp/pcm.h"

#include "dsp/vec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsp {

// Runs the standard MT19937 initialiser from the fixed seed 0, so each new generator starts from
// the same state and dithered output can be reproduced.
TriangularDither::TriangularDither() noexcept {
    state_[0] = 0;
    for (std::size_t i = 1; i < kStateWords; ++i) {
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + std::uint32_t(i);
    }
}

// Renews the whole state in place and tempers it into words_, which next() and fill() then use up.
// The round is split into three parts so that no index needs a modulo.
void TriangularDither::twist() noexcept {
    constexpr std::size_t n = kStateWords;
    constexpr std::size_t m = 397;
    const auto mix = [](std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
        const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
    };
    for (std::size_t i = 0; i < n - m; ++i) {
        state_[i] = mix(state_[i], state_[i + 1], state_[i + m]);
    }
    // Here i + m would pass the end, so the far word comes from the front of the array, which this
    // round has already renewed. The loops must therefore run in this order.
    for (std::size_t i = n - m; i < n - 1; ++i) {
        state_[i] = mix(state_[i], state_[i + 1], state_[i + m - n]);
    }
    state_[n - 1] = mix(state_[n - 1], state_[0], state_[m - 1]);
    for (std::size_t i = 0; i < n; ++i) {
        // Tempering works on a copy. Writing y back into state_ would change the following rounds.
        std::uint32_t y = state_[i];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        words_[i] = y;
    }
    used_ = 0;
}

namespace {

// One dither value from two draws. Formed by hand: generate_canonical clamps
// values that round to 1.0.
inline double triangular(std::uint32_t first, std::uint32_t second) noexcept {
    // The second draw supplies the high half of a 64-bit fraction. The inverse of a triangular
    // distribution then maps u to 0..1 with its peak at 0.5: u = 0.125 gives sqrt(0.0625) = 0.25,
    // and u = 0.875 gives 1 - 0.25 = 0.75. If u rounds to 1.0 the result is simply 1.0.
    const double u =
        (static_cast<double>(first) + static_cast<double>(second) * 4294967296.0) / 18446744073709551616.0;
    if (u < 0.5) {
        return std::sqrt(u * 0.5);
    }
    return 1.0 - std::sqrt((1.0 - u) * 0.5);
}

#if defined(__SSE2__)
// Two unsigned 32-bit lanes (0 and 1) as doubles, exactly.
inline __m128d unsignedToDouble(__m128i v) noexcept {
    // SSE2 converts only signed integers, so flipping the top bit subtracts 2^31 and the addition
    // restores it. For example, 0 becomes -2147483648, then 0.0.
    const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi32(static_cast<int>(0x80000000u)));
    return _mm_add_pd(_mm_cvtepi32_pd(flipped), _mm_set1_pd(2147483648.0));
}
#endif

}  // namespace

double TriangularDither::next() noexcept {
    // Both next() and fill() take words in pairs, so used_ stays even and the equality test is
    // enough, provided kStateWords is even.
    if (used_ == kStateWords) {
        twist();
    }
    const std::uint32_t first = words_[used_];
    const std::uint32_t second = words_[used_ + 1];
    used_ += 2;
    return triangular(first, second);
}

// Gives the same values as n calls to next(), however the caller splits the work into calls.
void TriangularDither::fill(double* out, std::size_t n) noexcept {
    while (n > 0) {
        if (used_ == kStateWords) {
            twist();
        }
        const std::size_t count = std::min(n, (kStateWords - used_) / 2);
        const std::uint32_t* w = words_ + used_;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Two values a step, each lane computed as triangular() does: the
        // same operations in the same order, so the same bits.
        for (; i + 2 <= count; i += 2) {
            const __m128i draws = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i));
            // Reorders words w0 w1 w2 w3 to w0 w2 w1 w3, which puts the first draws in the low
            // half and the second draws in the high half.
            const __m128i paired = _mm_shuffle_epi32(draws, _MM_SHUFFLE(3, 1, 2, 0));
            const __m128d first = unsignedToDouble(paired);
            const __m128d second = unsignedToDouble(_mm_srli_si128(paired, 8));
            const __m128d u = _mm_div_pd(_mm_add_pd(first, _mm_mul_pd(second, _mm_set1_pd(4294967296.0))),
                                         _mm_set1_pd(18446744073709551616.0));
            const __m128d half = _mm_set1_pd(0.5);
            const __m128d one = _mm_set1_pd(1.0);
            // Both branches of triangular() are computed for each lane, and this mask picks one.
            // The branch not picked is harmless, as u in 0..1 keeps both square roots valid.
            const __m128d low = _mm_cmplt_pd(u, half);
            const __m128d below = _mm_sqrt_pd(_mm_mul_pd(u, half));
            const __m128d above = _mm_sub_pd(one, _mm_sqrt_pd(_mm_mul_pd(_mm_sub_pd(one, u), half)));
            _mm_storeu_pd(out + i, _mm_or_pd(_mm_and_pd(low, below), _mm_andnot_pd(low, above)));
        }
#endif
        for (; i < count; ++i) {
            out[i] = triangular(w[2 * i], w[2 * i + 1]);
        }
        used_ += 2 * count;
        out += count;
        n -= count;
    }
}

namespace {

template <class Int>
void meanOfGroups(const Int* in, std::size_t outCount, int group, double scale, float* out) {
    // Dividing once by group * scale averages and normalises together: samples 100 and 300 at
    // scale 32768 give 400 / 65536, the same as 200 / 32768.
    const auto divisor = static_cast<float>(group * scale);
    for (std::size_t i = 0; i < outCount; ++i) {
        // A 64-bit sum keeps groups of full-scale 32-bit samples from overflowing.
        std::int64_t sum = 0;
        for (int g = 0; g < group; ++g) {
            sum += in[i * static_cast<std::size_t>(group) + static_cast<std::size_t>(g)];
        }
        out[i] = static_cast<float>(sum) / divisor;
    }
}

template <class Int>
void pairsByVectors(const Int* in, std::size_t outCount, int scaleFactor, float* out) {
    // Separate the two samples of each pair, convert each half at half scale
    // and add the halves.
    std::vector<Int> phase0(outCount);
    std::vector<Int> phase1(outCount);
    for (std::size_t i = 0; i < outCount; ++i) {
        phase0[i] = in[2 * i];
        phase1[i] = in[2 * i + 1];
    }
    std::vector<float> half(outCount);
    // One more bit of scaling halves each part, so the sum of the two is the mean. With
    // scaleFactor 15, each half is divided by 65536 instead of 32768.
    vec::convert(phase0.data(), out, outCount, scaleFactor + 1);
    vec::convert(phase1.data(), half.data(), outCount, scaleFactor + 1);
    vec::addInPlace(out, half.data(), outCount);
}

template <class Int>
void toFloat(const Int* in, int frames, float* out, int channels, int group, double scale, int exact,
             int scaleFactor) {
    const std::size_t outCount = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
    if (group <= 1) {
        // The vector path takes its scaling from scaleFactor alone; scale matters only for the
        // exact and the averaging paths.
        if (exact == 0) {
            vec::convert(in, out, outCount, scaleFactor);
        } else if constexpr (sizeof(Int) == 2) {
            const float reciprocal = 1.0f / static_cast<float>(scale);
            for (std::size_t i = 0; i < outCount; ++i) {
                out[i] = static_cast<float>(in[i]) * reciprocal;
            }
        } else {
            const auto s = static_cast<float>(scale);
            for (std::size_t i = 0; i < outCount; ++i) {
                out[i] = static_cast<float>(in[i]) / s;
            }
        }
        return;
    }
    // Only mono pairs without the exact flag go through the vector code; other groupings use the
    // integer sum.
    if (group == 2 && exact == 0 && channels == 1) {
        pairsByVectors(in, outCount, scaleFactor, out);
        return;
    }
    meanOfGroups(in, outCount, group, scale, out);
}

}  // namespace

int convertBuf2Float(const void* src, int frames, float* dst, int containerBytes, int channels, int groupSize,
                     double scale, int exact) {
    // The width is checked before the counts, so an unsupported container returns 1 even for an
    // empty buffer. Otherwise src must hold frames * channels * groupSize samples for a group size
    // above 1, and dst frames * channels floats.
    if (containerBytes != 2 && containerBytes != 4) {
        return 1;
    }
    if (frames <= 0 || channels <= 0) {
        return 0;
    }
    if (containerBytes == 2) {
        toFloat(static_cast<const std::int16_t*>(src), frames, dst, channels, groupSize, scale, exact, 15);
    } else {
        toFloat(static_cast<const std::int32_t*>(src), frames, dst, channels, groupSize, scale, exact, 31);
    }
    return 0;
}

int convertFloat2Buf(const float* src, int samples, void* dst, int containerBytes, TriangularDither& dither,
                     bool bypass) noexcept {
    if (containerBytes != 2 && containerBytes != 4) {
        return 1;
    }
    if (samples <= 0) {
        return 0;
    }
    const auto n = static_cast<std::size_t>(samples);
    // Bypassing draws nothing from the generator, so the dither sequence resumes where it stopped.
    if (bypass) {
        if (containerBytes == 2) {
            vec::convert(src, static_cast<std::int16_t*>(dst), n, -15);
        } else {
            vec::convert(src, static_cast<std::int32_t*>(dst), n, -31);
        }
        return 0;
    }
    // One step of the target resolution in 32-bit units.
    const double amplitude = containerBytes == 2 ? 65536.0 : 1.0;
    auto* out16 = static_cast<std::int16_t*>(dst);
    auto* out32 = static_cast<std::int32_t*>(dst);
    constexpr std::size_t kBlock = 256;
    // Dither is drawn in blocks to keep this buffer on the stack; the block size has no effect on
    // the values.
    double d[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t count = std::min(kBlock, n - start);
        dither.fill(d, count);
        const float* in = src + start;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Four samples a step, each as the scalar loop below computes it. The
        // floor of the float sum is taken in double after clamping to the
        // 32-bit range: both bounds are integers, so clamping and flooring
        // commute, and the truncating conversion is exact in that range.
        const __m128 fullScale = _mm_set1_ps(2147483648.0f);
        const __m128d step = _mm_set1_pd(amplitude);
        const __m128d lowest = _mm_set1_pd(-2147483648.0);
        const __m128d highest = _mm_set1_pd(2147483647.0);
        const auto floorPair = [&](__m128 scaled, const double* dither2) {
            // The sum is formed in double and then narrowed to float, just as in the scalar loop.
            // Leaving out the narrowing would change the results.
            const __m128d sum = _mm_add_pd(_mm_cvtps_pd(scaled), _mm_mul_pd(_mm_loadu_pd(dither2), step));
            __m128d v = _mm_cvtps_pd(_mm_cvtpd_ps(sum));
            v = _mm_and_pd(v, _mm_cmpord_pd(v, v));  // NaN gives 0
            v = _mm_min_pd(_mm_max_pd(v, lowest), highest);
            const __m128i t = _mm_cvttpd_epi32(v);
            // Truncation rounds negative values up, so 1 is taken off where that happened: -2.5
            // truncates to -2, which is greater than -2.5, and becomes -3.
            const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(t), v);
            // The comparison's all-ones lanes are -1 once packed to 32 bits.
            return _mm_add_epi32(t, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
        };
        for (; i + 4 <= count; i += 4) {
            const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(in + i), fullScale);
            const __m128i lowPair = floorPair(scaled, d + i);
            const __m128i highPair = floorPair(_mm_movehl_ps(scaled, scaled), d + i + 2);
            const __m128i w = _mm_unpacklo_epi64(lowPair, highPair);
            if (containerBytes == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out32 + start + i), w);
            } else {
                // After the shift the values already fit 16 bits, so the saturating pack changes
                // none of them.
                const __m128i packed = _mm_packs_epi32(_mm_srai_epi32(w, 16), _mm_setzero_si128());
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out16 + start + i), packed);
            }
        }
#endif
        for (; i < count; ++i) {
            const float scaled = in[i] * 2147483648.0f;
            // The dither averages half a target step, so with the floor it rounds to nearest on
            // average. For a 16-bit target, 0.00002 scales to about 42950: dither 0.25 adds 16384
            // and the result is 0, while dither 0.5 adds 32768, passes 65536 and gives 1.
            const auto v = static_cast<float>(static_cast<double>(scaled) + d[i] * amplitude);
            const float f = std::floor(v);
            // Converting an out-of-range float to an integer is undefined, so infinities and huge
            // values are limited first and NaN becomes 0. The next clamp then saturates to 32
            // bits.
            std::int64_t w = std::isnan(f) ? 0 : static_cast<std::int64_t>(std::clamp(f, -9.2e18f, 9.2e18f));
            w = std::clamp<std::int64_t>(w, -2147483648LL, 2147483647LL);
            if (containerBytes == 4) {
                out32[start + i] = static_cast<std::int32_t>(w);
            } else {
                out16[start + i] = static_cast<std::int16_t>(static_cast<std::int32_t>(w) >> 16);
            }
        }
    }
    return 0;
}

}  // namespace dsp
