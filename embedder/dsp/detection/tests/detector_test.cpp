/*
 * Checks what the base Detector does for every detector: choosing the decimation, the geometry
 * derived from it, the window and block counters, the sync position, the phase and the trimming of
 * input. FakeDetector fills in the abstract methods with stubs and opens the protected counters,
 * so a case can set a state and make one call. Several of those calls change what they read, such
 * as GetSyncPosition, which may complete a step, so the order of statements within a test matters.
 */
#include "dsp/detector.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace dsp {
namespace {

TEST(DetectorSelection, DecimationFromRateAndBandEdge) {
    struct Case {
        float rate, high;
        std::int32_t rateFlag;
        std::int32_t decimation;
    };
    // With flag 0 the result is 2 in each row. The other rows fit the largest power of two that
    // keeps the decimated rate at twice the band edge or more: 48000 / 16 is 3000, enough for 1500
    // Hz but not for 1510 Hz, which gets 8.
    const Case cases[] = {
        {48000, 10000, 0, 2}, {48000, 10000, 2, 2}, {48000, 5015, 0, 2},  {48000, 5015, 1, 4},
        {48000, 5015, 2, 4},  {48000, 6000, 1, 4},  {48000, 12000, 2, 2}, {48000, 13000, 2, 1},
        {48000, 1500, 1, 16}, {48000, 1510, 1, 8},  {44100, 10000, 1, 2}, {96000, 10000, 0, 2},
        {96000, 10000, 1, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SelectDecimation(c.rate, c.high, c.rateFlag), c.decimation)
            << c.rate << " Hz, edge " << c.high << ", rate flag " << c.rateFlag;

    BandParams band;
    EXPECT_FALSE(HasDetector(band));  // no detection window by default
    band.detectionWindow = 4096;
    EXPECT_TRUE(HasDetector(band));
}

TEST(DetectorSelection, BlockSamplesRoundDownToTheDecimation) {
    struct Case {
        std::int32_t decimation, samples;
    };
    // The largest multiple of the decimation within 512: 170 * 3 is 510 and 73 * 7 is 511. A
    // decimation above 512 leaves 0.
    const Case cases[] = {{1, 512}, {2, 512}, {3, 510}, {7, 511}, {512, 512}, {1024, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(BlockSamples(c.decimation), c.samples) << c.decimation;
}

// The smallest concrete detector: the base's record with the default geometry (block length
// 16384, window 4096, hop 2048) at decimation D.
class FakeDetector : public Detector {
  public:
    // Lengths are stored in decimated samples, so each full-rate default is divided by d.
    explicit FakeDetector(std::int32_t d, std::int32_t syncBase = 56) : syncBase_(syncBase) {
        decimation = d;
        overlap = 2048 / d;
        frameLength = 16384 / d;
        carrierFilter = std::make_unique<CarrierFilter>(4096 / d, 0.04, 0.1, d, 10, 50, d, 4);
        IsPeakPositive = true;
    }
    void ProcessBlock(std::int32_t, std::vector<float>&, std::vector<float>&) override {}
    std::vector<float>& SelectInput(std::vector<float>& buffer) override { return buffer; }
    void Setup(const BandParams&, float, DetectionContext&) override {}
    void AppendSyncSpectrum(std::span<const std::complex<float>>) override {}
    void BuildReferences(std::int32_t, std::int32_t, std::int32_t) override {}
    std::int32_t Shift(std::int32_t frames, std::vector<float>&) override { return frames; }
    void ResetTracking() override {}
    void Reset() override {}
    std::int32_t GetPhase() const override { return WrapPhase(offsetRefined); }
    std::int32_t GetSyncBase() const override { return syncBase_; }
    std::int32_t GetInputStride() const override { return 1; }

    std::int32_t offsetRefined = 0;
    // Hides the base method of the same name, which returns the window length; tests reach that
    // one as Detector::Window().
    std::int32_t& Window() { return S0; }
    std::uint32_t& Blocks() { return blockNum; }
    LayerTracker& MutableTracker() { return tracker; }
    void Set(bool syncing, bool strong) {
        SyncingOnGoing = syncing;
        strongPeak = strong;
    }

  private:
    std::int32_t syncBase_;
};

TEST(Detector, GeometryOfTheDefaultLayer) {
    FakeDetector d(2);
    EXPECT_EQ(d.GetBlockLength(), 256);
    EXPECT_EQ(d.GetDecimation(), 2);
    EXPECT_EQ(d.Detector::Window(), 2048);
    EXPECT_EQ(d.GetBlocksPerStep(), 4);
    EXPECT_EQ(d.GetHopSamples(), 2048);
    // 16384 / 2048. Decimation divides both lengths alike, so the count is the same at decimation
    // 4.
    EXPECT_EQ(d.WindowsPerFrame(), 8u);
    FakeDetector d4(4);
    EXPECT_EQ(d4.GetBlocksPerStep(), 4);
    EXPECT_EQ(d4.WindowsPerFrame(), 8u);
}

TEST(Detector, AdvanceCountersTable) {
    struct Case {
        std::int32_t w;
        std::uint32_t b;
        std::int32_t w2;
        std::uint32_t b2;
    };
    // Four blocks per step, eight steps per frame, sync base 56.
    const Case cases[] = {
        {3, 2, 3, 2}, {3, 0, 3, 0}, {3, 4, 4, 0}, {6, 4, 7, 0}, {7, 4, 56, 0}, {63, 4, 56, 0}, {3, 5, 3, 5},
    };
    FakeDetector d(2);
    for (const auto& c : cases) {
        std::int32_t w = c.w;
        std::uint32_t b = c.b;
        d.AdvanceCounters(w, b);
        EXPECT_EQ(w, c.w2) << c.w << "/" << c.b;
        EXPECT_EQ(b, c.b2) << c.w << "/" << c.b;
    }
    std::int32_t counter = 7;
    d.Blocks() = 4;
    // The caller's counter is advanced together with the detector's own block count: the pending
    // step turns 7 into 8, a frame border, which wraps to the sync base.
    d.SetFrameLength(4096, counter);  // two steps per frame now
    EXPECT_EQ(counter, 56);
    EXPECT_EQ(d.Blocks(), 0u);
}

TEST(Detector, SyncPositionAndState) {
    FakeDetector d(2);
    d.Window() = 3;
    d.Blocks() = 2;
    d.MutableTracker().syncSampleOffset = 40;
    EXPECT_EQ(d.GetSyncPosition(), 0);  // one layer: a watermark is present now
    d.MutableTracker().layerCount = 4;
    d.MutableTracker().mWatermarkNowPresence = false;
    EXPECT_EQ(d.GetSyncPosition(), 512 * 2 + 40);
    // A full step is pending. Asking for the position completes it first, so this getter moves the
    // window on from 3 to 4 and leaves only the offset of 40.
    d.Blocks() = 4;
    EXPECT_EQ(d.GetSyncPosition(), 40);  // the step completes first
    EXPECT_EQ(d.Window(), 4);

    d.Set(false, true);
    EXPECT_TRUE(d.GetSyncingState());  // several layers, no presence: a strong peak counts
    d.MutableTracker().mWatermarkNowPresence = true;
    EXPECT_FALSE(d.GetSyncingState());
    d.Set(true, false);
    EXPECT_TRUE(d.GetSyncingState());
    const SyncInfo info = d.GetSyncInfo();
    EXPECT_EQ(info.idToErase, 0);
    EXPECT_EQ(info.candidateId, -1);
    EXPECT_TRUE(info.IsPeakPositive);
    EXPECT_TRUE(d.IsWatermarkPresent());  // presence starts at 1
}

TEST(Detector, PhaseWrapsIntoTheBlock) {
    struct Case {
        std::int32_t d, offset, phase;
    };
    // The block is 512 samples, or 510 at decimation 3, so -1 gives 509 there. At decimation 1024
    // it holds 0 samples and the phase is 0, with no division by zero.
    const Case cases[] = {{2, -1, 511},   {2, 0, 0},    {2, 512, 0}, {2, 1000, 488},
                          {2, -513, 511}, {3, -1, 509}, {1024, 5, 0}};
    for (const auto& c : cases) {
        FakeDetector det(c.d);
        det.offsetRefined = c.offset;
        EXPECT_EQ(det.GetPhase(), c.phase) << c.d << " " << c.offset;
    }
}

TEST(Detector, ReadyWhenTheBufferHoldsAWindow) {
    FakeDetector d(2);
    // One sample short of the 4096 full-rate samples in a window. IsReady repeats the last answer
    // of UpdateReady.
    EXPECT_FALSE(d.UpdateReady(std::vector<float>(4095)));
    EXPECT_FALSE(d.IsReady());
    EXPECT_TRUE(d.UpdateReady(std::vector<float>(4096)));
    EXPECT_TRUE(d.IsReady());
}

TEST(Detector, BlockIndexTable) {
    struct Case {
        std::int32_t w;
        std::uint32_t blockNum;
        std::int32_t c, index;
    };
    // Frame of 8192 decimated samples: 8 windows a frame, 4 blocks a step, 32 blocks a frame.
    const Case cases[] = {{0, 0, 0, 0}, {3, 2, 0, 14}, {9, 1, 0, 37},
                          {7, 3, 5, 4}, {7, 3, 0, 31}, {15, 3, 5, 36}};
    for (const auto& c : cases) {
        FakeDetector d(2);
        d.Blocks() = c.blockNum;
        EXPECT_EQ(d.GetBlockIndex(8192, c.w, c.c), c.index) << c.w << " " << c.blockNum << " " << c.c;
    }
}

TEST(Detector, TrimInputKeepsOverlapPlusRequest) {
    struct Case {
        std::size_t size;
        std::int32_t request, removed;
    };
    // O x D = 2048 samples stay buffered beyond the request.
    const Case cases[] = {{3000, 500, 452}, {2548, 500, 0}, {2000, 100, -148}, {0, 0, -2048}};
    for (const auto& c : cases) {
        FakeDetector d(2);
        std::vector<float> buffer(c.size);
        // Values count up from 1, so each one names its old position and none can be mistaken for
        // zero padding.
        std::iota(buffer.begin(), buffer.end(), 1.0f);
        // Measured before trimming, which changes the buffer, and without regard to the request;
        // it is negative when the overlap is not filled.
        EXPECT_EQ(d.GetBufferedExcess(buffer), std::int32_t(c.size) - 2048);
        EXPECT_EQ(d.TrimInput(c.request, buffer), c.removed) << c.size;
        ASSERT_EQ(buffer.size(), std::size_t(2048 + c.request)) << c.size;
        if (c.removed > 0) {
            EXPECT_EQ(buffer.front(), float(c.removed + 1));  // the oldest values went
        }
        if (c.removed < 0) {
            EXPECT_EQ(buffer[std::size_t(-c.removed) - 1], 0.0f);
            // An input that began empty is now all padding, so there is no original sample to look
            // for and the index would lie past the end.
            if (c.size > 0) {
                EXPECT_EQ(buffer[std::size_t(-c.removed)], 1.0f);
            }
        }
    }
}

TEST(Detector, TrackerStartsAsAfterItsReset) {
    FakeDetector d(2);
    EXPECT_EQ(d.GetLayerCount(), 1);
    EXPECT_TRUE(d.GetWatermarkNowPresence());
    EXPECT_TRUE(d.GetEventPending());
    d.SetEventPending(false);
    EXPECT_FALSE(d.GetEventPending());
    EXPECT_EQ(d.GetLayerToWatermark(), 0);
    // 93750 * 512 is 48 million samples, which is 1000 seconds at 48000 Hz.
    d.MutableTracker().processedBlocks = 93750;  // 512 samples each
    EXPECT_DOUBLE_EQ(d.ProcessedSeconds(), 1000.0);
}

}  // namespace
}  // namespace dsp
