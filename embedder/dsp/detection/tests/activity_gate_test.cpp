#include "dsp/activity_gate.h"

#include "detector_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace dsp {
namespace {

BandParams MultiLayerBand() {
    BandParams b = test::DetectorBand(1969.0f, 5015.0f, 0, 4);
    b.pilotType = 2;
    return b;
}

std::vector<float> Noise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(gen);
    return v;
}

// Equal tones on every other bin of the 4096-point transform across the band, random phases: a
// spectrum full of small peaks without outliers.
std::vector<float> Comb(std::size_t n, float amplitude) {
    std::vector<float> v(n);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> phase(0.0, 6.28);
    const double pi = std::acos(-1.0);
    for (int k = 160; k < 440; k += 2) {
        const double p = phase(gen);
        for (std::size_t i = 0; i < n; ++i)
            v[i] += amplitude * float(std::cos(2 * pi * k * double(i) / 4096.0 + p));
    }
    return v;
}

// A few steady tones inside the band: programme-like, with outliers above the clip.
std::vector<float> Tones(std::size_t n, float amplitude) {
    std::vector<float> v(n);
    const double pi = std::acos(-1.0);
    for (std::size_t i = 0; i < n; ++i)
        for (double f : {2500.0, 3100.0, 4400.0})
            v[i] += amplitude * float(std::sin(2 * pi * f * double(i) / 48000.0));
    return v;
}

TEST(ActivityAnalyser, SetUpFromTheMultiLayerSettings) {
    const AnalysisSettings settings(true);
    BandParams band = MultiLayerBand();
    ActivityAnalyser a(settings, band, 1.0, 1);
    ASSERT_TRUE(a.Enabled());
    EXPECT_EQ(a.TaperLength(), 512u);
    EXPECT_EQ(a.TransformLength(), 4096u);
    EXPECT_EQ(a.LowBin(), int(1969.0 * 2 / 48000 * 2049));   // 168
    EXPECT_EQ(a.HighBin(), int(5015.0 * 2 / 48000 * 2049));  // 428
    EXPECT_FLOAT_EQ(a.RisingTaper()[0], 0.35875f - 0.48829f + 0.14128f - 0.01168f);
    ASSERT_EQ(a.FallingTaper().size(), 512u);  // a pilot tone: its own falling half
    EXPECT_NEAR(a.FallingTaper()[0], 1.0f, 1e-4);
    EXPECT_FLOAT_EQ(a.Level(), 0.0001f);

    band.pilotType = 0;
    ActivityAnalyser noPilot(settings, band, 1.0, 1);
    EXPECT_TRUE(noPilot.FallingTaper().empty());

    const AnalysisSettings plain;
    ActivityAnalyser disabled(plain, band, 1.0, 1);
    EXPECT_FALSE(disabled.Enabled());
    disabled.Analyse(Tones(4096, 0.1f));
    EXPECT_FLOAT_EQ(disabled.Level(), 0.0001f);
}

TEST(ActivityAnalyser, LevelsOfSilenceTonesAndNoise) {
    const AnalysisSettings settings(true);
    const BandParams band = MultiLayerBand();
    ActivityAnalyser a(settings, band, 1.0, 1);
    a.Analyse(std::vector<float>(4096, 0.0f));
    EXPECT_EQ(a.Level(), 0.0f);
    a.Analyse(Tones(4096, 0.05f));
    const float tones = a.Level();
    EXPECT_GT(tones, 0.0001f);
    // Twice the channels, half the level.
    ActivityAnalyser stereo(settings, band, 1.0, 2);
    stereo.Analyse(Tones(4096, 0.05f));
    EXPECT_NEAR(stereo.Level(), tones / 2, tones * 1e-5);
    // Steady white noise is programme level; a comb of equal small peaks counts as nearly silent.
    a.Analyse(Noise(4096, 3, 0.1f));
    EXPECT_GT(a.Level(), 0.0001f);
    a.Analyse(Comb(4096, 0.01f));
    EXPECT_EQ(a.Level(), 0.000005f);
    // A constant offset puts nothing in the band above its first bins: the level is tiny but
    // defined (no NaN from a rounding-negative variance).
    a.Analyse(std::vector<float>(4096, 0.25f));
    EXPECT_TRUE(std::isfinite(a.Level()));
}

TEST(ActivityAnalyser, NarrowBandHasNoLevel) {
    const AnalysisSettings settings(true);
    BandParams band = MultiLayerBand();
    band.bandLow = 3000.0f;
    band.bandHigh = 3005.0f;  // both edges in bin 256
    ActivityAnalyser a(settings, band, 1.0, 1);
    ASSERT_EQ(a.LowBin(), a.HighBin());
    a.Analyse(Tones(4096, 0.1f));
    EXPECT_EQ(a.Level(), 0.0f);
}

TEST(ActivityGate, SingleLayerGateIsAlwaysPresent) {
    BandParams band = MultiLayerBand();
    band.layerCount = 1;
    ActivityGate g(band, 1);
    EXPECT_FALSE(g.Enabled());
    EXPECT_FALSE(g.Analyser().Enabled());
    EXPECT_TRUE(g.Present());
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(g.Update(std::vector<float>(4096, 0.0f), true));
    EXPECT_EQ(g.LevelClass(), 1);
    EXPECT_EQ(g.Mean(), 0.0f);
}

TEST(ActivityGate, WindowOfLevels) {
    const auto silence = std::vector<float>(4096, 0.0f);
    const auto tones = Tones(4096, 0.05f);
    const auto noise = Noise(4096, 3, 0.1f);
    const auto comb = Comb(4096, 0.01f);
    struct Step {
        const std::vector<float>* block;
        bool analyse;
        bool present;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"silence", {{&silence, true, false}, {&silence, true, false}}},
        {"steady tones", {{&tones, true, true}, {&tones, true, true}, {&tones, true, true}}},
        {"steady noise", {{&noise, true, true}, {&noise, true, true}, {&noise, true, true}}},
        // 0.000005 a block stays below the presence threshold of 0.0001.
        {"comb of small peaks", {{&comb, true, false}, {&comb, true, false}, {&comb, true, false}}},
        // A burst stays in the window of four levels for four updates.
        {"burst",
         {{&tones, true, true},
          {&silence, true, true},
          {&silence, true, true},
          {&silence, true, true},
          {&silence, true, false}}},
        // Without the analyse flag the window gets 0 whatever the block holds.
        {"not analysed", {{&tones, false, false}, {&tones, true, true}, {&tones, false, true}}},
    };
    for (const auto& c : cases) {
        ActivityGate g(MultiLayerBand(), 1);
        ASSERT_EQ(g.WindowLength(), 4u);
        int i = 0;
        for (const auto& s : c.steps) {
            EXPECT_EQ(g.Update(*s.block, s.analyse), s.present) << c.name << " step " << i;
            EXPECT_EQ(g.Present(), s.present) << c.name << " step " << i;
            ++i;
        }
    }
}

TEST(ActivityGate, CounterAtItsLimitMeansPresent) {
    ActivityGate g(MultiLayerBand(), 1);
    EXPECT_EQ(g.Limit(), 703);
    const auto silence = std::vector<float>(4096, 0.0f);
    for (int i = 0; i < 702; ++i)
        g.Count();
    EXPECT_FALSE(g.Update(silence, true));
    g.Count();
    g.Count();  // saturates
    EXPECT_EQ(g.Counter(), 703u);
    EXPECT_TRUE(g.Update(silence, true));
    g.ResetCount();
    EXPECT_FALSE(g.Update(silence, true));
}

TEST(ActivityGate, LevelClassFollowsTheMean) {
    ActivityGate g(MultiLayerBand(), 1);
    EXPECT_EQ(g.LevelClass(), 1);
    g.Update(Tones(4096, 0.05f), true);
    ASSERT_GT(double(g.Mean()), 0.00114);
    EXPECT_EQ(g.LevelClass(), 2);
}

}  // namespace
}  // namespace dsp
