/*
 * Pins the numeric behaviour of the dsp::vec array routines on small inputs with results worked
 * out by hand: sample format conversion, decimation, reductions, real and complex arithmetic, and
 * aligned allocation. Comparisons are exact except for the sum of many tiny terms, so a change in
 * rounding can fail a test. The tests share no state, but the in-place arithmetic calls build on
 * each other's results and must keep their order.
 */
#include "dsp/vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using dsp::vec::cfloat;

TEST(VecConvert, IntegerToFloatScalesByPowerOfTwo) {
    const std::int16_t s16[] = {-32768, -1, 0, 1, 16384, 32767};
    float out16[6];
    // The last argument is a power of two to divide by: 16384 / 2^15 = 0.5.
    dsp::vec::convert(s16, out16, 6, 15);
    const float want16[] = {-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out16[i], want16[i]) << i;
    }

    const std::int32_t s32[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1 << 30, 2147483647};
    float out32[5];
    dsp::vec::convert(s32, out32, 5, 31);
    EXPECT_EQ(out32[0], -1.0f);
    EXPECT_EQ(out32[1], -std::ldexp(1.0f, -31));
    EXPECT_EQ(out32[2], 0.0f);
    EXPECT_EQ(out32[3], 0.5f);
    EXPECT_EQ(out32[4], 1.0f) << "2^31 - 1 rounds to 2^31 in single precision";

    // A scale factor one higher halves every value (the down-mix path uses it).
    dsp::vec::convert(s16, out16, 6, 16);
    EXPECT_EQ(out16[0], -0.5f);
}

TEST(VecConvert, FloatToIntegerRoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        float in;
        std::int16_t want;
    };
    // A negative exponent multiplies, here by 2^15. 2.5 becomes 3, where rounding halves to even
    // would give 2; 1.0 scales to 32768 and is clamped to 32767, and NaN gives 0.
    const Case cases16[] = {
        {0.5f / 32768, 1},
        {-0.5f / 32768, -1},
        {1.5f / 32768, 2},
        {2.5f / 32768, 3},
        {0.49f / 32768, 0},
        {1.0f, 32767},
        {-1.0f, -32768},
        {-2.0f, -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases16) {
        // No case expects 123, so a call that writes nothing fails.
        std::int16_t out = 123;
        dsp::vec::convert(&c.in, &out, 1, -15);
        EXPECT_EQ(out, c.want) << c.in;
    }

    struct Case32 {
        float in;
        std::int32_t want;
    };
    // 1.0 scales to 2^31, one past the largest int32, and must saturate. The minimum is written as
    // a subtraction because 2147483648 does not fit an int literal.
    const Case32 cases32[] = {
        {1.0f, 2147483647},         {-1.0f, -2147483647 - 1},     {0.5f, 1073741824},
        {std::ldexp(0.5f, -31), 1}, {std::ldexp(-0.5f, -31), -1}, {3.0f, 2147483647},
    };
    for (const auto& c : cases32) {
        std::int32_t out = 123;
        dsp::vec::convert(&c.in, &out, 1, -31);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(VecSampleDown, TakesEveryFactorthValueFromThePhase) {
    const float src[] = {0, 1, 2, 3, 4, 5, 6};
    struct Case {
        int factor;
        int phase;
        std::vector<float> want;
    };
    // The count is (7 - phase) / factor rounded up: factor 2 with phase 1 gives 3 values, and
    // factor 8 still gives the first one.
    const Case cases[] = {
        {2, 0, {0, 2, 4, 6}}, {2, 1, {1, 3, 5}}, {3, 2, {2, 5}}, {1, 0, {0, 1, 2, 3, 4, 5, 6}}, {8, 0, {0}},
    };
    for (const auto& c : cases) {
        float dst[8] = {};
        const auto n = dsp::vec::sampleDown(src, 7, dst, c.factor, c.phase);
        // The loop below indexes c.want up to n, so a wrong count has to stop the test here.
        ASSERT_EQ(n, c.want.size()) << c.factor << "/" << c.phase;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(dst[i], c.want[i]);
        }
    }
}

TEST(VecReductions, PowerSquareSumAndExtremaFollowTheirDefinitions) {
    const cfloat c[] = {{3, 4}, {0, -2}, {1, 0}};
    float p[3];
    dsp::vec::powerSpectrum(c, p, 3);
    EXPECT_EQ(p[0], 25.0f);
    EXPECT_EQ(p[1], 4.0f);
    EXPECT_EQ(p[2], 1.0f);

    float s[] = {-3, 2, 0.5f};
    // Source and destination are the same array, so square has to work in place.
    dsp::vec::square(s, s, 3);
    EXPECT_EQ(s[0], 9.0f);
    EXPECT_EQ(s[2], 0.25f);

    // Accumulation in double keeps small terms that a float running sum drops.
    std::vector<float> big(1001, 1e-8f);
    // Next to 1.0 the float step is about 1.2e-7, so adding 1e-8 at a time in float would leave
    // 1.0 unchanged; the thousand terms together add 1e-5.
    big[0] = 1.0f;
    EXPECT_FLOAT_EQ(dsp::vec::sum(big.data(), big.size()), 1.00001f);
    EXPECT_EQ(dsp::vec::sum(big.data(), 0), 0.0f);

    const float v[] = {1, 5, -2, 5, -2, 0};
    float value = 0;
    EXPECT_EQ(dsp::vec::maxIndex(v, 6, &value), 1u) << "first of equal maxima";
    EXPECT_EQ(value, 5.0f);
    EXPECT_EQ(dsp::vec::minIndex(v, 6, &value), 2u) << "first of equal minima";
    EXPECT_EQ(value, -2.0f);
    // The value pointer may be left out when only the index is wanted.
    EXPECT_EQ(dsp::vec::maxIndex(v, 1), 0u);
}

TEST(VecArithmetic, RealAndComplexOperationsMatchScalarDefinitions) {
    const float a[] = {1, -2, 3};
    const float b[] = {4, 5, -6};
    float d[3];
    dsp::vec::mul(a, b, d, 3);
    EXPECT_EQ(d[1], -10.0f);
    dsp::vec::add(a, b, d, 3);
    EXPECT_EQ(d[2], -3.0f);
    dsp::vec::mulConst(a, 2.0f, d, 3);
    EXPECT_EQ(d[2], 6.0f);
    dsp::vec::addConst(a, 2.0f, d, 3);
    EXPECT_EQ(d[1], 0.0f);
    // The second element runs 2, times 5 = 10, minus 2 = 8, halved = 4, plus 1 = 5.
    float e[] = {1, 2, 3};
    dsp::vec::mulInPlace(e, b, 3);
    dsp::vec::addInPlace(e, a, 3);
    dsp::vec::mulConstInPlace(e, 0.5f, 3);
    dsp::vec::addConstInPlace(e, 1.0f, 3);
    EXPECT_EQ(e[0], (1 * 4 + 1) * 0.5f + 1);
    EXPECT_EQ(e[1], (2 * 5 - 2) * 0.5f + 1);
    EXPECT_EQ(e[2], (3 * -6 + 3) * 0.5f + 1);

    const cfloat ca[] = {{1, 2}, {-3, 0.5f}};
    const cfloat cb[] = {{3, -1}, {2, 2}};
    cfloat cd[2];
    // (1 + 2i)(3 - i) = 3 - i + 6i + 2 = 5 + 5i.
    dsp::vec::mul(ca, cb, cd, 2);
    EXPECT_EQ(cd[0], cfloat(5, 5));
    EXPECT_EQ(cd[1], cfloat(-7, -5));
    dsp::vec::mulConst(ca, cfloat(0, 1), cd, 2);
    EXPECT_EQ(cd[0], cfloat(-2, 1));
    dsp::vec::add(ca, cb, cd, 2);
    EXPECT_EQ(cd[1], cfloat(-1, 2.5f));
    dsp::vec::addConst(ca, cfloat(1, 1), cd, 2);
    EXPECT_EQ(cd[0], cfloat(2, 3));
    const float r[] = {2, -1};
    // A real second operand scales both parts: (-3, 0.5) times -1 is (3, -0.5).
    dsp::vec::mul(ca, r, cd, 2);
    EXPECT_EQ(cd[1], cfloat(3, -0.5f));

    // The second element goes from (2, 0) to (4, 4), (-4, -4), (-7, -3.5), (-14, -7) and finally
    // (-14, -8).
    cfloat ce[] = {{1, 1}, {2, 0}};
    dsp::vec::mulInPlace(ce, cb, 2);
    EXPECT_EQ(ce[0], cfloat(4, 2));
    dsp::vec::mulInPlace(ce, r, 2);
    EXPECT_EQ(ce[1], cfloat(-4, -4));
    dsp::vec::addInPlace(ce, ca, 2);
    EXPECT_EQ(ce[0], cfloat(9, 6));
    dsp::vec::mulConstInPlace(ce, cfloat(2, 0), 2);
    dsp::vec::addConstInPlace(ce, cfloat(0, -1), 2);
    EXPECT_EQ(ce[1], cfloat(-14, -8));

    cfloat f[3];
    dsp::vec::fill(f, cfloat(0.25f, -1), 3);
    EXPECT_EQ(f[2], cfloat(0.25f, -1));
}

TEST(VecAligned, AllocationsAreAlignedAndZeroed) {
    // None of these counts fills a whole number of 64-byte blocks: 3 floats take 12 bytes.
    for (std::size_t n : {1u, 3u, 100u, 1027u}) {
        auto p = dsp::vec::makeAligned<float>(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 64, 0u);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(p[i], 0.0f);
        }
    }
    // A zero size gives null, so null does not by itself mean that memory ran out.
    EXPECT_EQ(dsp::vec::makeAligned<float>(0), nullptr);
    EXPECT_EQ(dsp::vec::alignedMalloc(0), nullptr);
}

}  // namespace
