/*
 * Drives the stage that owns a detector together with its detection and history buffers. A
 * detector is created from the rate flag, then set up; audio is fed to both buffers, the detector
 * runs on the detection buffer, and Consume moves both along. Without a detector the queries must
 * still give harmless defaults. Several tests leave out the set-up on purpose, because a
 * configured stage also trims the detection buffer when it consumes.
 */
#include "dsp/detection_stage.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "dsp/detector_cyclic.h"
#include "dsp/detector_third_gen.h"
#include "detector_fixtures.h"

using namespace dsp;

namespace {

BandParams band(std::int32_t rateFlag, std::int32_t layers) {
    return test::DetectorBand(1000.0f, 10000.0f, rateFlag, layers);
}

}  // namespace

// Callers may use every one of these methods before a detector exists. Enabling detection does not
// make the stage active by itself, and a pending event has nowhere to be stored, so it reads back
// false.
TEST(DetectionStage, AnswersDefaultsWithoutDetector) {
    DetectionStage s;
    s.EnableDetection();
    EXPECT_FALSE(s.Active());
    EXPECT_FALSE(s.Configured());
    EXPECT_TRUE(s.IsReady());
    EXPECT_EQ(s.LayerCount(), 1);
    EXPECT_FALSE(s.EventPending());
    s.SetEventPending(true);
    EXPECT_FALSE(s.EventPending());
    EXPECT_FALSE(s.SyncingState());
    EXPECT_EQ(s.Phase(), 0);
    EXPECT_FALSE(s.WatermarkPresent());
    EXPECT_EQ(s.LayerToWatermark(), 0);
    EXPECT_EQ(s.LayerAtPosition(), 0);
    EXPECT_TRUE(s.WatermarkNowPresent());
    EXPECT_TRUE(s.WatermarkNowPayload());
    EXPECT_EQ(s.HopSamples(), 0);
    EXPECT_EQ(s.BufferedExcess(), 0);
    EXPECT_EQ(s.ExcessOverHop(), 0);
    EXPECT_EQ(s.SyncPosition(), 0);
    const DetectionStage::MarkingInfo info = s.GetMarkingInfo();
    EXPECT_EQ(info.sync.idToErase, 0);
    EXPECT_EQ(info.sync.candidateId, -1);
    EXPECT_TRUE(info.sync.IsPeakPositive);
    EXPECT_FLOAT_EQ(info.probaEmbedAtLeastQ7, 0.0f);
    EXPECT_TRUE(s.ValidityList().empty());
    s.RunDetection();  // nothing to run
    // Consuming 512 frames from empty buffers must neither underflow nor add samples.
    s.Consume(512, 0);
    EXPECT_TRUE(s.DetectionBuffer().empty());
}

// Rate flag 2 selects the cyclic detector, flags 0 and 1 the third-generation one. The history is
// preallocated only with more than one layer and does not grow with the layer count: 30720 samples
// for both 2 and 4.
TEST(DetectionStage, CreatesTheDetectorOfTheRateFlag) {
    struct Case {
        std::int32_t rateFlag, layers;
        bool cyclic;
        std::int32_t historyLength;
    };
    const Case cases[] = {
        {1, 1, false, 0}, {0, 1, false, 0}, {2, 1, true, 0}, {2, 2, true, 30720}, {2, 4, true, 30720}};
    for (const Case& k : cases) {
        DetectionStage s;
        Detector& d = s.CreateDetector(2, false, band(k.rateFlag, k.layers), 1024, 6, 5, 2);
        EXPECT_EQ(dynamic_cast<DetectorCyclic*>(&d) != nullptr, k.cyclic) << k.rateFlag;
        EXPECT_EQ(dynamic_cast<DetectorThirdGen*>(&d) != nullptr, !k.cyclic) << k.rateFlag;
        EXPECT_EQ(s.DetectionLength(), 2048);
        EXPECT_EQ(s.DetectionBuffer().size(), 2048u);
        EXPECT_EQ(s.HistoryLength(), k.historyLength);
        EXPECT_EQ(s.HistoryBuffer().size(), static_cast<std::size_t>(k.historyLength));
        // Creation sizes the buffers but leaves the stage unconfigured until SetUp.
        EXPECT_FALSE(s.Configured());
        s.SetUp(band(k.rateFlag, k.layers), 48000.0f);
        // SetUp is enough to make the stage active here; EnableDetection is not called.
        EXPECT_TRUE(s.Active());
        EXPECT_TRUE(s.Configured());
        EXPECT_EQ(s.LayerCount(), k.layers);
        EXPECT_EQ(s.HopSamples(), 2048);
    }
}

// Bit i of the mask selects channel i, and selected channels are added together without scaling,
// so mask 3 gives 1 + 100 = 101. An empty mask still appends silence, which keeps the buffers in
// step with time.
TEST(DetectionStage, FeedsTheMarkedChannels) {
    struct Case {
        std::uint32_t mask;
        std::vector<float> expected;
    };
    // Two channels: channel 0 holds 1, 2, 3, ..., channel 1 holds 100, 200, ...
    const Case cases[] = {{1u, {1, 2, 3}}, {2u, {100, 200, 300}}, {3u, {101, 202, 303}}, {0u, {0, 0, 0}}};
    for (const Case& k : cases) {
        DetectionStage s;
        const std::vector<float> in = {1, 100, 2, 200, 3, 300};
        s.FeedBlock(in, 2, 3, k.mask);
        EXPECT_EQ(s.DetectionBuffer(), k.expected) << k.mask;
        EXPECT_EQ(s.HistoryBuffer(), k.expected) << k.mask;
    }
}

TEST(DetectionStage, FeedingABlockGrowsBothBuffersByChannelZero) {
    DetectionStage s;
    s.CreateDetector(2, false, band(2, 2), 1024, 6, 5, 2);
    // 512 frames of two interleaved channels. Channel 0 sits at the even positions, so its frame j
    // has the value 2j.
    std::vector<float> in(1024);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(i);
    s.FeedBlock(in, 2, 512, 1u);
    ASSERT_EQ(s.DetectionBuffer().size(), 2048u + 512u);
    ASSERT_EQ(s.HistoryBuffer().size(), 30720u + 512u);
    for (std::size_t j = 0; j < 512; ++j) {
        // New samples go behind the 2048 and 30720 already present; nothing is overwritten.
        EXPECT_EQ(s.DetectionBuffer()[2048 + j], static_cast<float>(2 * j));
        EXPECT_EQ(s.HistoryBuffer()[30720 + j], static_cast<float>(2 * j));
    }
}

TEST(DetectionStage, ConsumeDropsOrPads) {
    struct Case {
        std::int32_t frames;
        std::size_t detection, history;
    };
    // Unconfigured stage: no shift or trim, so the buffer changes show alone.
    const Case cases[] = {
        {-10, 2048 + 512 + 10, 30720 + 512 + 10},
        {512, 2048, 30720},
        {100000, 2048 + 512, 30720 + 512},  // more than the detection buffer holds: nothing dropped
    };
    for (const Case& k : cases) {
        DetectionStage s;
        s.CreateDetector(2, false, band(2, 2), 1024, 6, 5, 2);
        s.FeedBlock(std::vector<float>(512, 1.0f), 1, 512, 1u);
        s.Consume(k.frames, 0);
        EXPECT_EQ(s.DetectionBuffer().size(), k.detection) << k.frames;
        EXPECT_EQ(s.HistoryBuffer().size(), k.history) << k.frames;
        if (k.frames < 0) {
            EXPECT_EQ(s.DetectionBuffer().front(), 0.0f);
        }
    }
}

TEST(DetectionStage, ConsumeNeverRemovesMoreThanTheHistoryHolds) {
    // One layer: the history buffer starts empty, and a forward shift can remove up to 1023.
    DetectionStage s;
    s.CreateDetector(2, false, band(1, 1), 1024, 6, 5, 2);
    s.SetUp(band(1, 1), 48000.0f);
    s.FeedBlock(std::vector<float>(512, 1.0f), 1, 512, 1u);
    ASSERT_EQ(s.HistoryBuffer().size(), 512u);
    // The request for 1023 frames exceeds the 512 held in the history, which is emptied instead of
    // being read past its end.
    s.Consume(1023, 1536);
    EXPECT_TRUE(s.HistoryBuffer().empty());
    // The length is exact and not just an upper limit: 2048 + 1536 = 3584, although only 2560
    // samples were there before the call.
    EXPECT_EQ(s.DetectionBuffer().size(), 2048u + 1536u);  // trimmed to overlap x D + lag
    s.Consume(100000, 1536);                               // nothing dropped, still trimmed
    EXPECT_EQ(s.DetectionBuffer().size(), 2048u + 1536u);
}

// Takes a stage through its whole cycle: create, set up, build references, feed, run and reset.
// The references must be in place before the run.
TEST(DetectionStage, RunsTheDetectorOnlyWhileActive) {
    DetectionStage s;
    s.CreateDetector(2, false, band(1, 1), 1024, 6, 5, 2);
    s.SetUp(band(1, 1), 48000.0f);
    // References from two sync symbols of 32 carrier blocks of 213 bins.
    std::vector<std::complex<float>> spectrum(213, std::complex<float>(1.0f, 0.0f));
    // One call per carrier block, 64 in all, matching the 32 blocks and 2 symbols passed to
    // BuildReferences.
    for (int i = 0; i < 2 * 32; ++i)
        s.AppendSyncSpectrum(spectrum);
    s.BuildReferences(true, 213, 32, 2);
    // The buffer starts with 2048 samples, so another 2048 make up the 4096 needed for one window.
    s.FeedBlock(std::vector<float>(2048, 0.0f), 1, 2048, 1u);
    s.RunDetection();
    EXPECT_TRUE(s.IsReady());  // 4096 samples: one full window
    // One window of silence gives one entry, and it is not valid.
    EXPECT_EQ(s.ValidityList(), std::vector<bool>{false});
    const DetectionStage::MarkingInfo info = s.GetMarkingInfo();
    EXPECT_TRUE(info.sync.IsPeakPositive);
    EXPECT_FLOAT_EQ(info.probaEmbedAtLeastQ7, 0.0f);
    s.Reset();
    // Reset returns the buffer to its starting length, filled with zeros, and does not leave it
    // empty.
    EXPECT_EQ(s.DetectionBuffer(), std::vector<float>(2048, 0.0f));
}
