/*
 * Checks a tone generator whose looped frames are added to 1024-sample frames at a hop of 512.
 * Setting up a type fixes the tones, their bins, the loop lengths and the gains. Each apply call
 * then mixes in the current loop frame if asked and steps the counters, so it has to run once per
 * hop, in order. The last test compares the overlapped output with a plain sine.
 */
#include "dsp/pilot_tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using dsp::PilotTone;

TEST(PilotToneSetUp, TonesBinsAndLoopLengthsOfEachType) {
    struct Case {
        int type;
        std::vector<double> frequencies;
        std::vector<int> segments;
        std::vector<int> bins;
    };
    // A loop of segments x 1024 samples holds whole cycles, so it repeats without a phase jump:
    // 8613.28125 Hz makes 183.75 cycles in 1024 samples and 735 in four segments. The bin is the
    // rounded cycle count, here 184.
    const Case cases[] = {
        {1, {8613.28125}, {4}, {184}}, {2, {8613.28125, 6890.625}, {4, 2}, {184, 147}},
        {3, {9000.0}, {1}, {192}},     {4, {4521.97265625, 5167.96875}, {32, 32}, {96, 110}},
        {0, {8613.28125}, {4}, {184}}, {7, {8613.28125}, {4}, {184}},
    };
    for (const auto& c : cases) {
        PilotTone p(48000.0f, 1024);
        p.setUp(c.type, 0.5f, 10.0f);
        EXPECT_EQ(p.frequencies, c.frequencies) << c.type;
        EXPECT_EQ(p.segments, c.segments) << c.type;
        EXPECT_EQ(p.toneBins, c.bins) << c.type;
        EXPECT_FLOAT_EQ(p.strengthFactor, 0.005f);
        for (std::size_t t = 0; t < c.segments.size(); ++t) {
            EXPECT_EQ(p.evenFrames[t].size(), static_cast<std::size_t>(c.segments[t]) * 1024);
            // At 9000 Hz a hop holds 96 whole cycles, so odd frames would equal the even ones and
            // none are kept.
            EXPECT_EQ(p.oddFrames[t].size(),
                      c.segments[t] >= 2 ? static_cast<std::size_t>(c.segments[t]) * 1024 : 0u);
        }
    }
}

TEST(PilotToneSetUp, QualityFactorIsFullAtDAndThreeDecibelsLowerPerStep) {
    struct Case {
        int type;
        float quality;
        double factor;
    };
    // Type 1 is full at 8, so 6 lies two steps or 6 dB lower. The 3.75 dB of type 4 at 8
    // correspond to full level at 9.25.
    const Case cases[] = {
        {1, 10.0f, 1.0},
        {1, 8.0f, 1.0},
        {1, 6.0f, std::pow(10.0, -6.0 / 20.0)},  // 0.501: the formula, not the text's 0.251
        {1, 7.0f, std::pow(10.0, -3.0 / 20.0)},
        {3, 12.0f, 1.0},
        {4, 10.0f, 1.0},
        {4, 8.0f, std::pow(10.0, -3.75 / 20.0)},
    };
    for (const auto& c : cases) {
        PilotTone p(48000.0f, 1024);
        p.setUp(c.type, 1.0f, c.quality);
        EXPECT_NEAR(p.qualityFactor, c.factor, 1e-6) << c.type << " at " << c.quality;
    }
}

TEST(PilotToneApply, CountersCycleThroughTwiceTheSegmentsWhetherOrNotAdded) {
    PilotTone p(48000.0f, 1024);
    p.setUp(2, 0.5f, 10.0f);
    std::vector<float> thresholds(513, 1.0f);
    std::vector<float> frame(1024, 0.0f);
    std::vector<int> first;
    std::vector<int> second;
    // Four segments give four even and four odd frames, hence eight counter values; two segments
    // give four.
    for (int b = 0; b < 16; ++b) {
        first.push_back(p.frameCounter[0]);
        second.push_back(p.frameCounter[1]);
        p.apply(frame.data(), thresholds, false);
    }
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(second, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(frame, std::vector<float>(1024, 0.0f)) << "nothing added when add is clear";

    PilotTone one(48000.0f, 1024);
    one.setUp(3, 0.5f, 10.0f);
    for (int b = 0; b < 5; ++b) {
        one.apply(frame.data(), thresholds, true);
        EXPECT_EQ(one.frameCounter[0], 0);
    }
}

TEST(PilotToneApply, OverlapAddOfConsecutiveFramesIsAContinuousTone) {
    for (int type : {1, 2, 3, 4}) {
        PilotTone p(48000.0f, 1024);
        p.setUp(type, 1.0f, 10.0f);
        const float threshold = 2.0f;
        std::vector<float> thresholds(513, threshold);
        thresholds[static_cast<std::size_t>(p.toneBins[0])] = 5.0f;  // the minimum of three neighbours counts
        // Type 4 takes 64 blocks to cycle its counters, so 80 also cover the wrap.
        const int blocks = 80;
        std::vector<float> out(static_cast<std::size_t>(512 * (blocks + 1)), 0.0f);
        std::vector<float> frame(1024);
        for (int b = 0; b < blocks; ++b) {
            std::fill(frame.begin(), frame.end(), 0.0f);
            p.apply(frame.data(), thresholds, true);
            for (int i = 0; i < 1024; ++i) {
                out[static_cast<std::size_t>(b * 512 + i)] += frame[static_cast<std::size_t>(i)];
            }
        }
        const double a = 0.01 * threshold;
        for (int t = 512; t < 512 * blocks; ++t) {
            double want = 0.0;
            for (double f : p.frequencies) {
                want += a * std::sin(2.0 * M_PI * f / 48000.0 * t);
            }
            ASSERT_NEAR(out[static_cast<std::size_t>(t)], want, 1e-6) << "type " << type << " sample " << t;
        }
    }
}

}  // namespace
