/*
 * Pins down the uniform generator and the Gaussian values built on it, by exact numbers first and
 * then by statistics over long runs. The first test fixes the draws for seed 0, and the second
 * rebuilds one value from the first two of them, so a change in the draw order shows in both.
 * Later tests check mean and deviation and that a restart replays the sequence.
 */
#include "dsp/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(NoiseGenerator, FifteenBitRuleFromSeedZero) {
    dsp::Rand15 r(0);
    const int want[] = {38, 7719, 21238, 2437, 8855, 11797};
    for (int w : want) {
        EXPECT_EQ(r.next(), w);
    }
    // Every value stays in 0..32767 and both ends occur in a long run.
    bool sawZero = false;
    bool sawMax = false;
    // Two million draws over 32768 values hit each value about 61 times on average, so a missing
    // end is no accident.
    for (int i = 0; i < 2000000; ++i) {
        const int v = r.next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        sawZero = sawZero || v == 0;
        sawMax = sawMax || v == 32767;
    }
    EXPECT_TRUE(sawZero);
    EXPECT_TRUE(sawMax);
}

TEST(NoiseValues, FirstValueFollowsBoxMullerOnTheFirstTwoDraws) {
    dsp::GaussianNoise n(0.25f, 2.0f);
    const float u1 = 38.0f / 32767.0f;
    const float u2 = 7719.0f / 32767.0f;
    // The comparison is exact, so the casts must narrow at these points: r is about 3.677, the
    // cosine about 0.0905 and the result about 0.916.
    const float r = std::sqrt(static_cast<float>(-2.0 * std::log(static_cast<double>(u1))));
    const float want =
        static_cast<float>(r * std::cos(static_cast<double>(u2) * 2.0 * 3.141592653589793)) * 2.0f + 0.25f;
    EXPECT_EQ(n.next(), want);
}

TEST(NoiseValues, MeanAndDeviationOverALongRun) {
    struct Case {
        float mean;
        float deviation;
    };
    const Case cases[] = {{0.0f, 1.0f}, {0.5f, 0.1f}, {-3.0f, 4.0f}};
    for (const auto& c : cases) {
        dsp::GaussianNoise n(c.mean, c.deviation);
        const int count = 400000;
        double sum = 0;
        double sq = 0;
        for (int i = 0; i < count; ++i) {
            const float v = n.next();
            ASSERT_TRUE(std::isfinite(v)) << i;
            sum += v;
            sq += static_cast<double>(v) * v;
        }
        const double mean = sum / count;
        // The variance is the mean square minus the squared mean. With 400000 values the mean
        // scatters by about 0.0016 deviations, well inside the 0.01 allowed.
        const double var = sq / count - mean * mean;
        EXPECT_NEAR(mean, c.mean, 0.01 * c.deviation) << c.mean;
        EXPECT_NEAR(std::sqrt(var), c.deviation, 0.01 * c.deviation) << c.deviation;
    }
}

TEST(NoiseValues, ZeroDeviationAndRestart) {
    dsp::GaussianNoise zero(0.0f, 0.0f);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(zero.next(), 0.0f);
    }
    dsp::GaussianNoise a(1.0f, 0.5f);
    dsp::GaussianNoise b(1.0f, 0.5f);
    std::vector<float> first;
    for (int i = 0; i < 50; ++i) {
        first.push_back(a.next());
        EXPECT_EQ(b.next(), first.back()) << "objects do not share a generator";
    }
    a.restart();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a.next(), first[static_cast<std::size_t>(i)]) << i;
    }
    EXPECT_EQ(a.mean(), 1.0f);
    EXPECT_EQ(a.deviation(), 0.5f);
}

}  // namespace
