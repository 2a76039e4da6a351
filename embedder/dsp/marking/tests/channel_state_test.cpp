#include "dsp/channel_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using dsp::ChannelState;

BandParams band()
{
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

TEST(ChannelStateConstruction, MembersFromTheBandRecord)
{
    const ChannelState s(48000.0f, band());
    EXPECT_EQ(s.psycho.lowBin, 42);
    EXPECT_EQ(s.psycho.highBin, 107);
    EXPECT_EQ(s.psycho.quality, 7.0f);
    EXPECT_EQ(s.psycho.modelType, 1);
    EXPECT_EQ(s.frame.length(), 1024);
    EXPECT_EQ(s.spectrum.size(), 513u);
    EXPECT_EQ(s.timeBuffer, std::vector<float>(1024, 0.0f));
    EXPECT_GE(s.lastMarked.capacity(), 512u);
    EXPECT_TRUE(s.lastMarked.empty());
    EXPECT_EQ(s.heldCount, 0);
    EXPECT_EQ(s.belowLevel, 1);
    EXPECT_EQ(s.markingAllowed, 1);
    EXPECT_EQ(s.peakLevel, 1.0f);
    EXPECT_EQ(s.peakGateOn, 0);
    EXPECT_EQ(s.classifier.sampleRate, 48000);
    EXPECT_EQ(s.pilot.frequencies.size(), 2u);
    EXPECT_EQ(ChannelState::kBlockLength, 512);
}

TEST(ChannelStateConstruction, SlotGainsPilotAndContentFlags)
{
    struct Case {
        int detectionWindow;
        int pilotType;
        float strength;
        bool classifier;
        std::size_t slots;
        int holdFirst;
        int pilotOn;
    };
    const Case cases[] = {
        {4096, 2, 0.25f, true, 2, 1, 1},
        {0, 2, 0.25f, false, 1, 0, 1},
        {-1, 3, 0.0f, false, 1, 0, 0},  // strength 0: pilot off
        {4096, 0, 0.5f, true, 2, 1, 0}, // type 0: pilot off
    };
    for (const auto& c : cases) {
        BandParams b = band();
        b.detectionWindow = c.detectionWindow;
        b.pilotType = c.pilotType;
        b.pilotStrength = c.strength;
        b.contentClassifier = c.classifier;
        const ChannelState s(48000.0f, b);
        EXPECT_EQ(s.slotGains, std::vector<float>(c.slots, 1.0f)) << c.detectionWindow;
        EXPECT_EQ(s.holdFirstBlock, c.holdFirst);
        EXPECT_EQ(s.pilotOn, c.pilotOn) << c.pilotType << "/" << c.strength;
        EXPECT_EQ(s.contentGainOn, c.classifier ? 1 : 0);
    }
}

TEST(ChannelStateConstruction, QualityOutsideTheRangeFails)
{
    BandParams b = band();
    b.effectiveQuality = 12.5f;
    EXPECT_THROW(ChannelState(48000.0f, b), std::logic_error);
}

TEST(ChannelStatePeakGate, LevelAndVerdicts)
{
    ChannelState s(48000.0f, band());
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
    const Step steps[] = {{true, 1}, {false, 0}, {true, 0}, {true, 1}, {false, 0}};
    for (const auto& st : steps) {
        s.peakVerdict(st.below);
        EXPECT_EQ(s.markingAllowed, st.allowed);
        EXPECT_EQ(s.belowLevel, st.below ? 1 : 0);
    }
}

TEST(ChannelStateQueues, HistoriesHeldBlockAndReadiness)
{
    ChannelState s(48000.0f, band());
    EXPECT_EQ(s.oldestLayer(), 0);
    s.appendHistory({10, -1}, 3);
    s.appendHistory({20, 30}, 4);
    EXPECT_EQ(s.queuedBlocks(), 2u);
    EXPECT_EQ(s.oldestLayer(), 3);
    EXPECT_EQ(s.clearHistories(), 2u);
    EXPECT_EQ(s.queuedBlocks(), 0u);
    EXPECT_TRUE(s.layerHistory.empty());

    s.doneBuffer.assign(100, 0.0f);
    s.holdBlock(std::vector<float>(512, 0.5f));
    EXPECT_EQ(s.pendingOutputCount(), 612u);
    const auto held = s.takeHeldBlock();
    EXPECT_EQ(held, std::vector<float>(512, 0.5f));
    EXPECT_EQ(s.heldCount, 0);
    EXPECT_EQ(s.pendingOutputCount(), 100u);

    s.lastIn.assign(1023, 0.0f);
    EXPECT_FALSE(s.ready(1, false, false));
    EXPECT_TRUE(s.ready(2, false, false)) << "512 samples suffice at decimation 2";
    s.lastIn.push_back(0.0f);
    EXPECT_TRUE(s.ready(1, false, false));
    EXPECT_FALSE(s.ready(1, true, false)) << "a present detector must be ready";
    EXPECT_TRUE(s.ready(1, true, true));
}

TEST(ChannelStateCopy, CopyIsDeep)
{
    ChannelState a(48000.0f, band());
    a.lastIn.assign(10, 1.0f);
    a.appendHistory({1, 2}, 1);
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
    EXPECT_EQ(sa, sb);
}

} // namespace
