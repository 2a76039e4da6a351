/*
 * Tests the per-channel state both on its own and while Overmarker runs blocks through it. The
 * construction tests check which models the band record sets up and, by way of run, what these do
 * with real blocks. The remaining tests call the peak gate, the queues and the copy constructor
 * directly, without audio passing through.
 */
#include "dsp/channel_state.h"
#include "dsp/overmarker.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace {

using dsp::ChannelState;

// A record with detector window and pilot both switched on; tests change single fields to switch
// parts off.
BandParams band() {
    BandParams b;
    b.effectiveQuality = 7.0f;
    b.bandLow = 1969.0f;
    b.bandHigh = 5015.0f;
    b.modelType = 1;
    b.pilotType = 2;
    b.pilotStrength = 0.25f;
    b.detectionWindow = 4096;
    return b;
}

TEST(ChannelStateConstruction, ModelsFromTheBandRecord) {
    // The fraction in the rate shows that the classifier's value is truncated, since rounding
    // would give 44101.
    const ChannelState s(44100.7f, band());
    // Band 1969-5015 Hz of 1024 bins at 44100 Hz.
    EXPECT_EQ(s.psycho.lowBin, 46);
    // 5015 x 1024 / 44100 is 116.45, which rounds to 116, while the low edge at 45.72 rounds up to
    // 46.
    EXPECT_EQ(s.psycho.highBin, 116);
    EXPECT_EQ(s.psycho.quality, 7.0f);
    EXPECT_EQ(s.psycho.modelType, 1);
    EXPECT_EQ(s.classifier.sampleRate, 44100) << "the classifier takes the rate in whole Hz";
    EXPECT_EQ(s.classifier.bandBins[6], 232);
}

// Runs `blocks` blocks of noise through a state without a detector and with
// marking off; returns the output stream.
std::vector<float> run(ChannelState& s, const BandParams& b, int blocks) {
    // Stage, layer and marker are new in each call, so only the ChannelState passed in carries
    // anything over. Input comes from a fixed seed, which lets a caller generate the same samples
    // for comparison.
    dsp::DetectionStage stage;
    dsp::EmbInfo emb;
    // Reserves 64 carrier rows of 107 bins with 32 blocks per symbol. An erasing slot is added
    // only for a positive detection window, which gives two slots instead of one.
    emb.addLayer(2 * 32, 107, 32, b.effectiveQuality, 107, 42, 107, b.detectionWindow > 0, false, b);
    // Has to follow addLayer, which switches marking on.
    emb.markingEnabled = 0;
    dsp::Overmarker marker;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> out;
    for (int k = 0; k < blocks; ++k) {
        std::vector<float> block(512);
        for (auto& x : block) {
            x = d(gen);
        }
        std::int32_t advance = 0;
        // Audio is replaced in place, so block holds output after a true result. A false result
        // adds nothing to the stream, which is why it comes out one block short.
        if (marker.markNew(s, stage, emb, {0, -1}, advance, block.data(), nullptr, true, 1, 0)) {
            EXPECT_EQ(advance, 512);
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    return out;
}

TEST(ChannelStateConstruction, ANewStatePassesUnmarkedAudioThroughOneBlockLate) {
    // Same seed and distribution as in run, so in holds exactly the samples that run feeds.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> in(512 * 6);
    for (auto& x : in) {
        x = d(gen);
    }
    BandParams b = band();
    // The pilot would add its tone to the output and spoil the comparison with the input.
    b.pilotType = 0;
    ChannelState s(48000.0f, b);
    const auto out = run(s, b, 6);
    ASSERT_EQ(out.size(), 512u * 5) << "the first block only fills the frame";
    // The indices match without an offset, because the delay shows only as the missing last block.
    // The tolerance leaves room for float rounding in the transforms.
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], in[i], 2e-6f) << i;
    }
}

// What the band record switches on is what the block step runs: the pilot
// tone moves on frame by frame, the classifier counts the blocks it saw.
TEST(ChannelStateConstruction, TheBandRecordDecidesWhatTheBlockStepRuns) {
    struct Case {
        const char* what;
        int detectionWindow;
        int pilotType;
        float strength;
        bool classifier;
        bool pilotRuns;
    };
    // Each row turns off one or more parts. The window of -1 checks that a negative value counts
    // as no detector, just like 0.
    const Case cases[] = {
        {"detector, pilot, classifier", 4096, 2, 0.25f, true, true},
        {"no detector", 0, 2, 0.25f, false, true},
        {"strength 0: pilot off", -1, 3, 0.0f, false, false},
        {"type 0: pilot off", 4096, 0, 0.5f, true, false},
    };
    for (const auto& c : cases) {
        BandParams b = band();
        b.detectionWindow = c.detectionWindow;
        b.pilotType = c.pilotType;
        b.pilotStrength = c.strength;
        b.contentClassifier = c.classifier;
        ChannelState s(48000.0f, b);
        EXPECT_EQ(s.slotGains.size(), c.detectionWindow > 0 ? 2u : 1u) << c.what << ": one gain per slot";
        EXPECT_EQ(s.holdFirstBlock != 0, c.detectionWindow > 0) << c.what;
        // Taken as a copy before the run, so that it can be compared with the counter afterwards.
        const auto before = s.pilot.frameCounter;
        EXPECT_EQ(run(s, b, 4).size(), 512u * 3) << c.what;
        if (c.pilotRuns) {
            ASSERT_FALSE(s.pilot.segments.empty()) << c.what;
            EXPECT_NE(s.pilot.frameCounter, before) << c.what;
        } else {
            EXPECT_EQ(s.pilot.frameCounter, before) << c.what;
        }
        // Four blocks go in, but the first only fills the frame, which leaves three to analyse.
        EXPECT_EQ(s.classifier.blocksSeen, c.classifier ? 3u : 0u) << c.what << ": three frames analysed";
    }
}

TEST(ChannelStateConstruction, QualityOutsideTheRangeFails) {
    BandParams b = band();
    b.effectiveQuality = 12.5f;
    EXPECT_THROW(ChannelState(48000.0f, b), std::logic_error);
}

TEST(ChannelStatePeakGate, LevelAndVerdicts) {
    ChannelState s(48000.0f, band());
    // Full scale leaves the gate off; the value just below it turns the gate on.
    s.setPeakLevel(1.0f);
    EXPECT_EQ(s.peakGateOn, 0);
    s.setPeakLevel(0.99f);
    EXPECT_EQ(s.peakGateOn, 1);
    EXPECT_EQ(s.peakLevel, 0.99f);
    EXPECT_EQ(s.markingAllowed, 1) << "the verdict flags stay";

    struct Step {
        bool below;
        int allowed;
    };
    // One verdict of false stops marking at once, but it takes two of true in a row to allow it
    // again: the third step stays at 0 and the fourth returns to 1.
    const Step steps[] = {{true, 1}, {false, 0}, {true, 0}, {true, 1}, {false, 0}};
    for (const auto& st : steps) {
        s.peakVerdict(st.below);
        EXPECT_EQ(s.markingAllowed, st.allowed);
        EXPECT_EQ(s.belowLevel, st.below ? 1 : 0);
    }
}

TEST(ChannelStateQueues, HistoriesHeldBlockAndReadiness) {
    ChannelState s(48000.0f, band());
    // With nothing queued the oldest layer reads as 0, so the value alone does not tell an empty
    // queue from layer 0.
    EXPECT_EQ(s.oldestLayer(), 0);
    s.appendHistory({10, -1}, 3);
    s.appendHistory({20, 30}, 4);
    EXPECT_EQ(s.queuedBlocks(), 2u);
    EXPECT_EQ(s.oldestLayer(), 3);
    // The return value is the number of blocks dropped, and the layer history must be emptied
    // together with the block history.
    EXPECT_EQ(s.clearHistories(), 2u);
    EXPECT_EQ(s.queuedBlocks(), 0u);
    EXPECT_TRUE(s.layerHistory.empty());

    s.doneBuffer.assign(100, 0.0f);
    s.holdBlock(std::vector<float>(512, 0.5f));
    // Pending output is the sum of finished and held samples, 100 + 512. Taking the held block
    // leaves the 100.
    EXPECT_EQ(s.pendingOutputCount(), 612u);
    const auto held = s.takeHeldBlock();
    EXPECT_EQ(held, std::vector<float>(512, 0.5f));
    EXPECT_EQ(s.heldCount, 0);
    EXPECT_EQ(s.pendingOutputCount(), 100u);

    // One sample short of the 1024 needed without decimation, so that the single push_back below
    // makes the state ready.
    s.lastIn.assign(1023, 0.0f);
    EXPECT_FALSE(s.ready(1, false, false));
    EXPECT_TRUE(s.ready(2, false, false)) << "512 samples suffice at decimation 2";
    s.lastIn.push_back(0.0f);
    EXPECT_TRUE(s.ready(1, false, false));
    EXPECT_FALSE(s.ready(1, true, false)) << "a present detector must be ready";
    EXPECT_TRUE(s.ready(1, true, true));
}

TEST(ChannelStateCopy, CopyIsDeep) {
    ChannelState a(48000.0f, band());
    a.lastIn.assign(10, 1.0f);
    a.appendHistory({1, 2}, 1);
    // The changes below are made to the copy only, and the original is then checked for its old
    // values. A member that shared its storage between copies would show up there.
    ChannelState b(a);
    EXPECT_NE(&b.frame.fft(), &a.frame.fft()) << "every copy owns its FFT object";
    EXPECT_EQ(b.lastIn, a.lastIn);
    EXPECT_EQ(b.blockHistory, a.blockHistory);
    b.lastIn.push_back(2.0f);
    b.psycho.setQuality(10.0f);
    b.slotGains[0] = 3.0f;
    b.pilot.frameCounter[0] = 5;
    b.classifier.pushGain(1.0f);
    EXPECT_EQ(a.lastIn.size(), 10u);
    EXPECT_EQ(a.psycho.quality, 7.0f);
    EXPECT_EQ(a.slotGains[0], 1.0f);
    EXPECT_EQ(a.pilot.frameCounter[0], 0);
    EXPECT_EQ(a.classifier.gainHistorySum, 0.0f);

    // The copy transforms on its own.
    std::vector<float> x(1024, 0.25f);
    std::vector<float> sa(1026);
    std::vector<float> sb(1026);
    a.frame.forward(x.data(), sa.data());
    b.frame.forward(x.data(), sb.data());
    // Compared exactly, since both frames do the same transform on the same input.
    EXPECT_EQ(sa, sb);
}

}  // namespace
