#include "dsp/content_classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using dsp::ContentClassifier;
using dsp::vec::cfloat;

TEST(ContentClassifierSetUp, BandEdgesAtTheSystemRate) {
    ContentClassifier c(1024, 48000);
    const int want[7] = {1, 4, 21, 64, 85, 107, 213};
    for (int b = 0; b < 7; ++b) {
        EXPECT_EQ(c.bandBins[b], want[b]);
    }
    EXPECT_EQ(c.frameEnergyScale, 1024 * 1024);
    EXPECT_EQ(c.power.size(), 213u);
    EXPECT_EQ(c.gainHistory, std::vector<float>(64, 0.0f));
    EXPECT_EQ(c.blocksSeen, 0u);
}

TEST(ContentClassifierFeatures, SilenceGivesZeroFeatures) {
    ContentClassifier c(1024, 48000);
    const std::vector<cfloat> silent(513);
    for (int b = 0; b < 40; ++b) {
        c.update(silent.data());
        for (float f : c.features) {
            EXPECT_EQ(f, 0.0f);
        }
        // Silence lies far from the class-1 component (reference as below).
        EXPECT_NEAR(c.classify(), 9.476969962e-11f, 1e-14f);
    }
    EXPECT_EQ(c.blocksSeen, 32u) << "saturates at the ring length";
}

TEST(ContentClassifierFeatures, SteadyFlatSpectrumFollowsTheBandWidths) {
    // Equal power in every bin: band energies are proportional to the band
    // widths (3, 17, 43, 21, 22, 106 bins); a steady signal has no level spread.
    ContentClassifier c(1024, 48000);
    std::vector<cfloat> flat(513, cfloat(100.0f, 0.0f));
    for (int b = 0; b < 32; ++b) {
        c.update(flat.data());
    }
    const double widths[6] = {3, 17, 43, 21, 22, 106};
    double meanEnergy = 0;
    for (double w : widths) {
        meanEnergy += w / 6;
    }
    for (int b = 0; b < 6; ++b) {
        EXPECT_NEAR(c.features[b], 10.0 * std::log10(widths[b] / meanEnergy), 1e-4) << b;
    }
    EXPECT_NEAR(c.features[6], 0.0f, 1e-5f);
}

TEST(ContentClassifierFeatures, ToneLandsInItsBandAtTheEdges) {
    // A single bin exactly on an edge belongs to the band above it; bins from
    // bin(10000) on are ignored.
    struct Case {
        int bin;
        int band;  // -1: outside every band
    };
    const Case cases[] = {{1, 0},  {3, 0},   {4, 1},   {20, 1},  {21, 2},   {63, 2}, {64, 3},
                          {85, 4}, {106, 4}, {107, 5}, {212, 5}, {213, -1}, {0, -1}};
    for (const auto& k : cases) {
        ContentClassifier c(1024, 48000);
        std::vector<cfloat> tone(513);
        tone[static_cast<std::size_t>(k.bin)] = {1000.0f, 0.0f};
        for (int b = 0; b < 32; ++b) {
            c.update(tone.data());
        }
        int loudest = 0;
        for (int b = 1; b < 6; ++b) {
            if (c.features[b] > c.features[loudest]) {
                loudest = b;
            }
        }
        if (k.band < 0) {
            for (int b = 0; b < 6; ++b) {
                EXPECT_EQ(c.features[b], 0.0f) << "bin " << k.bin;
            }
        } else {
            EXPECT_EQ(loudest, k.band) << "bin " << k.bin;
            EXPECT_GT(c.features[k.band], 5.0f);
        }
    }
}

TEST(ContentClassifierFeatures, NoiseOfChangingLevelSpreadsTheBlockLevels) {
    ContentClassifier c(1024, 48000);
    std::mt19937 gen(3);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<cfloat> x(513);
    for (int b = 0; b < 32; ++b) {
        const float level = (b % 2 == 0) ? 10.0f : 1000.0f;  // 40 dB apart
        for (auto& v : x) {
            v = {level * d(gen), level * d(gen)};
        }
        c.update(x.data());
    }
    EXPECT_NEAR(c.features[6], 20.0f, 1.0f)
        << "half the blocks 40 dB above the others: spread of about 20 dB";
    float before[7];
    std::copy(std::begin(c.features), std::end(c.features), before);
    const float p = c.classify();
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    EXPECT_EQ(c.features[0], before[0] - -4.0739193f) << "classify stores the centred features";
    EXPECT_EQ(c.features[6], before[6] - 4.24278927f);
}

// Class probabilities of the fixed model for given features. The reference
// values were evaluated apart from this code, in double precision from the
// model's single-precision constants: x = features - mu, y = P x, for each
// component q = (y - m)' A (y - m) and v = exp(-q/2 - k/2 + w), and
// p = v1 / (v1 + v2 + v3 + 1e-10). The two vectors lie near y = (-2.7, 0.3,
// -0.2) and (-3, 0, 0), where p changes fastest, so that any constant that is
// off moves it.
TEST(ContentClassifierModel, ClassProbabilityOfTheMixture) {
    struct Case {
        float features[7];
        double p;
    };
    const Case cases[] = {
        {{-6.92f, -2.51f, -7.24f, -8.52f, -25.09f, -21.99f, 2.87f}, 0.20392311399147947},
        {{-7.05f, -2.68f, -7.06f, -8.3f, -26.04f, -21.54f, 2.31f}, 0.6843341925615365},
    };
    for (const auto& k : cases) {
        ContentClassifier c(1024, 48000);
        std::copy(std::begin(k.features), std::end(k.features), std::begin(c.features));
        EXPECT_NEAR(c.classify(), k.p, 2e-5) << k.p;
    }
}

TEST(ContentClassifierGain, HistoryMeanAndPush) {
    ContentClassifier c(1024, 48000);
    EXPECT_EQ(c.gainHistoryMean(), 0.0f);
    for (int i = 0; i < 64; ++i) {
        c.pushGain(1.0f);
    }
    EXPECT_FLOAT_EQ(c.gainHistoryMean(), 1.0f);
    c.pushGain(0.0f);
    EXPECT_FLOAT_EQ(c.gainHistorySum, 63.0f);
    EXPECT_EQ(c.gainHistory.back(), 0.0f);
    EXPECT_EQ(c.gainHistory.front(), 1.0f);
}

TEST(ContentClassifierGain, SmoothedGainStartsAtTheSixteenthBlockRisesSlowlyFallsAtOnce) {
    ContentClassifier c(1024, 48000);
    const std::vector<cfloat> silent(513);
    for (int b = 1; b <= 15; ++b) {
        c.update(silent.data());
        EXPECT_EQ(c.smoothedGain(1.0f), 0.0f) << "block " << b;
    }
    EXPECT_EQ(c.gainHistorySum, 0.0f) << "nothing entered the history before block 16";
    c.update(silent.data());
    EXPECT_FLOAT_EQ(c.smoothedGain(1.0f), 1.0f / 32.0f) << "a rise moves 1/32 of the way from the mean";
    EXPECT_FLOAT_EQ(c.gainHistorySum, 1.0f);
    c.update(silent.data());
    const float mean = 1.0f / 64.0f;
    EXPECT_FLOAT_EQ(c.smoothedGain(1.0f), mean + (1.0f - mean) / 32.0f);
    c.update(silent.data());
    EXPECT_EQ(c.smoothedGain(0.001f), 0.001f) << "a fall acts at once";
}

}  // namespace
