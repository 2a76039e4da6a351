/*
 * Exercises the bookkeeping that finds and follows one layer in a repeating cycle of sync
 * positions. Steps enter through PushHistories; FindLayerPhase derives from them the first layer's
 * sync and the tracked layer, and StepTracker then counts down to the next sync and checks the
 * phase. AdvanceBlocks moves the running block counter, from which the elapsed steps and the
 * current layer are computed. An inconsistency is logged if a log exists, and sends the tracker
 * back to searching. Many states are set directly in the tracker's fields, so that a test can
 * begin in the middle of a cycle.
 */
#include "dsp/layer_tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dsp {
namespace {

namespace fs = std::filesystem;

// Runs each test in its own temporary folder, so that "anomaly.txt" lands there.
class TrackerTest : public ::testing::Test {
  protected:
    // The folder carries the name of the running test, so tests run in parallel processes do not
    // share a log. Leftovers of an aborted run are deleted first, or an old log could be read as a
    // new one.
    void SetUp() override {
        previous_ = fs::current_path();
        folder_ =
            fs::temp_directory_path() /
            ("layer_tracker_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::current_path(folder_);
    }
    void TearDown() override {
        // The order matters: some platforms cannot remove a folder while it is the working
        // directory.
        fs::current_path(previous_);
        fs::remove_all(folder_);
    }
    std::string LogText() const {
        std::ifstream in(folder_ / "anomaly.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Four layers of 8 positions each.
    static LayerTracker FourLayers() {
        LayerTracker t;
        t.layerCount = 4;
        t.cycleSteps = 32;
        t.cyclePackets = 1;
        // ResetTracker clears the running state but keeps the sizes set above. With 32 steps and 4
        // layers, a layer is P = 8 steps long.
        t.ResetTracker();
        return t;
    }

    fs::path previous_;
    fs::path folder_;
};

TEST_F(TrackerTest, InitialStateIsSingleLayerAndPresent) {
    LayerTracker t;
    EXPECT_EQ(t.layerCount, 1);
    EXPECT_TRUE(t.mWatermarkNowPresence);
    EXPECT_TRUE(t.eventPending);
    EXPECT_TRUE(t.searching);
    EXPECT_EQ(t.CounterSyncLayer1, -1);
    EXPECT_EQ(t.blockCounter, -1);
    EXPECT_EQ(t.searchMark, -1);
    EXPECT_FALSE(t.anomalyLog);
    // Operations that test the layer count change nothing with one layer.
    EXPECT_EQ(t.ComputeNextSync(-5), -5);
    EXPECT_FALSE(t.positionCounterMode);
    float presence = 1.0f;
    // Raised by hand to show that StepTracker clears it even with one layer, where the layer
    // counters stay untouched.
    t.dropNewest = true;
    t.StepTracker(true, true, 8, 0, 4, 512, 8192, presence);
    EXPECT_FALSE(t.dropNewest);
    EXPECT_EQ(t.stepsSinceSave, 0);
    EXPECT_FALSE(t.UpdateLayerAtPosition(4));
    t.ResetAfterAnomaly(true);
    EXPECT_EQ(t.mLayerToWatermark, 0);
}

TEST_F(TrackerTest, HistoriesKeepOneCycle) {
    LayerTracker t;
    t.cycleSteps = 4;
    // The fifth step pushes out the first. An invalid hop is stored as -1 whatever its value, so
    // steps 1 to 4 leave -1, 12, -1, 14. PatchLastHop fills such a gap, and only in the newest
    // entry.
    for (int i = 0; i < 5; ++i)
        t.PushHistories(i, 10 + i, i % 2 == 0);
    EXPECT_EQ(t.syncPositionHistory, (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(t.confirmedHopHistory, (std::vector<std::int32_t>{-1, 12, -1, 14}));
    t.PatchLastHop(99);  // the newest is valid: kept
    EXPECT_EQ(t.confirmedHopHistory.back(), 14);
    t.PushHistories(5, 0, false);
    t.PatchLastHop(99);
    EXPECT_EQ(t.confirmedHopHistory.back(), 99);
}

TEST_F(TrackerTest, DropLastStepOnlyAfterAnEmptyAdvance) {
    LayerTracker t = FourLayers();
    t.blockCounter = 40;
    t.PushHistories(1, 2, true);
    t.PushHistories(2, 3, true);
    // An advance of 4 blocks makes the newest step count, so DropLastStep keeps it. An advance of
    // 0 raises dropNewest, and the step is then taken from both histories, which must stay equally
    // long because one index stands for the same step in both.
    t.AdvanceBlocks(4, false);
    t.DropLastStep();
    EXPECT_EQ(t.syncPositionHistory.size(), 2u);
    EXPECT_EQ(t.searchMark, 44);
    EXPECT_EQ(t.processedBlocks, 4);
    t.AdvanceBlocks(0, false);  // nothing moved
    EXPECT_TRUE(t.dropNewest);
    t.DropLastStep();
    EXPECT_EQ(t.syncPositionHistory, std::vector<std::int32_t>{1});
    EXPECT_EQ(t.confirmedHopHistory, std::vector<std::int32_t>{2});
    EXPECT_EQ(t.NextSyncPositionCounter, 1);
}

TEST_F(TrackerTest, CountPhaseAndPeriodicity) {
    const LayerTracker tracker;
    std::int32_t phase = -1;
    // The phase of entry i is (i - sync) mod 4. A phase of -1 asks CountPhase to find the best
    // supported one and write it back, while a given phase is only counted. The range -3 to 20
    // below reaches past both ends of the eight entries and must be cut to them.
    const std::vector<std::int32_t> aligned = {0, 1, 2, 3, 0, 1, 2, 3};
    EXPECT_EQ(tracker.CountPhase(aligned, 0, 8, phase, 4), 8);
    EXPECT_EQ(phase, 0);
    phase = 1;
    EXPECT_EQ(tracker.CountPhase(aligned, 0, 8, phase, 4), 0);
    phase = 9;  // outside the histogram
    EXPECT_EQ(tracker.CountPhase(aligned, -3, 20, phase, 4), 0);

    struct Case {
        std::vector<std::int32_t> sync;
        bool periodic;
    };
    // A history passes if its next value would begin a new period, that is, if its length mod 4
    // equals its phase. Seven entries at phase 3 end in 3 and pass; eight entries at phase 3 end
    // in 0 and fail. Entries of -1 have no phase.
    const Case cases[] = {
        {{0, 1, 2, 3, 0, 1, 2, 3}, true},
        {{0, 1, 2, 3, 0, 1}, false},
        {{1, 2, 3, 0, 1, 2, 3}, true},  // phase 3, seven entries
        {{1, 2, 3, 0, 1, 2, 3, 0}, false},
        {{-1, -1, -1}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        LayerTracker t = FourLayers();
        t.syncPositionHistory = c.sync;
        t.confirmedHopHistory.assign(c.sync.size(), -1);
        EXPECT_EQ(t.CheckPeriodicity(4), c.periodic) << c.sync.size();
    }
}

TEST_F(TrackerTest, PrefillBuildsALockedCycle) {
    LayerTracker t = FourLayers();
    // Builds one full period of 4 steps plus 2 more. The hops run from 10 to 13 and are missing in
    // the extra steps. The sync values trail the hops by 4 and start over at 6 after one period.
    t.PrefillHistories(2, 4, 10);
    EXPECT_EQ(t.syncPositionHistory, (std::vector<std::int32_t>{6, 7, 8, 9, 6, 7}));
    EXPECT_EQ(t.confirmedHopHistory, (std::vector<std::int32_t>{10, 11, 12, 13, -1, -1}));
}

TEST_F(TrackerTest, ComputeNextSyncTable) {
    struct Case {
        const char* name;
        std::int32_t savedLayer, layer, layerAtPosition, stepsSinceSave, x;
        std::int32_t expected;
        bool armed;
    };
    // P = 8, cycle 32.
    const Case cases[] = {
        {"other layer, at position, zero", 0, 2, 2, 0, 0, 0, true},
        {"other layer, at position, three", 0, 2, 2, 0, 3, 4, false},
        {"other layer, negative wraps to zero", 0, 2, 1, 0, -16, 8, true},
        {"other layer, negative wraps", 0, 2, 1, 0, -13, 3, true},
        {"same layer, a layer back, recent", 2, 2, 0, 24, -8, 24, true},
        {"same layer, a layer back, old", 2, 2, 0, 25, -8, 1, false},
        {"same layer, ahead", 2, 2, 0, 0, 5, 5, true},
        {"same layer, just behind", 2, 2, 0, 0, -2, 7, false},
    };
    for (const auto& c : cases) {
        LayerTracker t = FourLayers();
        t.savedLayer = c.savedLayer;
        t.mLayerToWatermark = c.layer;
        t.layerAtPosition = c.layerAtPosition;
        t.stepsSinceSave = c.stepsSinceSave;
        EXPECT_EQ(t.ComputeNextSync(c.x), c.expected) << c.name;
        EXPECT_EQ(t.positionCounterMode, c.armed) << c.name;
        EXPECT_FALSE(t.searching) << c.name;
    }
}

// Twelve steps whose hop index leads the sync value by 2: layer value 2, so the embedder's layer
// is 3 and the first layer's sync lies 11 steps plus two layers back.
LayerTracker LockedOnLayerThree() {
    LayerTracker t;
    t.layerCount = 4;
    t.cycleSteps = 32;
    t.cyclePackets = 1;
    t.ResetTracker();
    t.blockCounter = 1000;
    t.processedBlocks = 250;
    for (int i = 0; i < 12; ++i)
        t.PushHistories(i, i + 2, true);
    // Lowered so that a test can see FindLayerPhase raise it again.
    t.eventPending = false;
    t.FindLayerPhase(false, 0, 4, 8, 8192);
    return t;
}

TEST_F(TrackerTest, FindLayerPhaseOnFourLayers) {
    LayerTracker t = LockedOnLayerThree();
    // This is 892, so (1000 - 892) / 4 = 27 steps have passed and 27 / 8 = 3 is the current layer.
    // Five steps remain of the cycle of 32, and the countdown starts at 6 because the unarmed mode
    // adds one.
    EXPECT_EQ(t.CounterSyncLayer1, 1000 - 11 * 4 - 2 * 8 * 4);
    EXPECT_EQ(t.mLayerToWatermark, 3);
    EXPECT_EQ(t.layerAtPosition, 3);  // 27 positions since the sync
    EXPECT_EQ(t.NextSyncPositionCounter, 6);
    EXPECT_FALSE(t.positionCounterMode);
    EXPECT_FALSE(t.searching);
    EXPECT_TRUE(t.eventPending);
    EXPECT_TRUE(t.UpdateLayerAtPosition(4));
    EXPECT_EQ(t.Elapsed(4), 27);
}

TEST_F(TrackerTest, FindLayerPhaseNeedsThreeAgreeingSteps) {
    LayerTracker t = FourLayers();
    t.blockCounter = 1000;
    // Hop minus sync is 2, 2 and 0 in the valid steps, and the last step has no hop. Two agreeing
    // steps are one too few, so the sync stays unknown at -1 and no layer is chosen.
    t.PushHistories(0, 2, true);
    t.PushHistories(1, 3, true);
    t.PushHistories(2, 2, true);  // disagrees
    t.PushHistories(3, -7, false);
    t.FindLayerPhase(false, 0, 4, 8, 8192);
    EXPECT_EQ(t.CounterSyncLayer1, -1);
    EXPECT_EQ(t.mLayerToWatermark, 0);
}

TEST_F(TrackerTest, CountdownStepRaisesPayloadAndAlignsTheOffset) {
    LayerTracker t = LockedOnLayerThree();
    float presence = 0.7f;
    // Phase 8: the newest sync value 11 = 27 mod 8 + 8, so the offset is consistent.
    t.StepTracker(false, true, 8, 8, 4, 512, 8192, presence);
    EXPECT_EQ(t.NextSyncPositionCounter, 5);
    EXPECT_TRUE(t.WatermarkNowPayload);
    // The step records the layer it handled and restarts the count of steps since then.
    // ComputeNextSync reads both to tell whether the same layer is due again.
    EXPECT_EQ(t.savedLayer, 3);
    EXPECT_EQ(t.stepsSinceSave, 0);
    // 27 steps end 3 steps into a layer of 8, and a step is 4 blocks of 512 samples, which makes
    // 6144.
    EXPECT_EQ(t.syncSampleOffset, 3 * 512 * 4);
    EXPECT_EQ(presence, 0.7f);
    EXPECT_FALSE(t.dropNewest);
}

TEST_F(TrackerTest, OffsetMismatchIsLoggedAndResets) {
    LayerTracker t = LockedOnLayerThree();
    t.CreateAnomalyLog();
    float presence = 0.7f;
    // Phase 0 predicts a sync value of 27 mod 8 = 3, but the newest is 11. The histories can no
    // longer be relied on, so they are cleared and the search starts again.
    t.StepTracker(false, true, 8, 0, 4, 512, 8192, presence);
    EXPECT_EQ(t.CounterSyncLayer1, -1);
    EXPECT_EQ(t.mLayerToWatermark, 0);
    EXPECT_TRUE(t.searching);
    EXPECT_TRUE(t.syncPositionHistory.empty());
    ASSERT_TRUE(t.anomalyLog);
    EXPECT_EQ(t.anomalyLog->Counters()[kAnomalySyncOffset], 1);
    // The tracker still holds the log here, so an entry must reach the file when it is logged and
    // not when the log is closed. The second column is processedBlocks.
    EXPECT_EQ(LogText(), "6\t250\n");
    // The log belongs to the tracker until its next full reset.
    t.ResetTracker();
    EXPECT_FALSE(t.anomalyLog);
}

TEST_F(TrackerTest, UnopenableLogStillCounts) {
    fs::create_directory(folder_ / "anomaly.txt");  // fopen fails on a folder
    LayerTracker t = FourLayers();
    t.CreateAnomalyLog();
    t.processedBlocks = 9;
    // The counters are kept in memory and do not depend on the file, so both calls count although
    // nothing can be written.
    t.LogAnomaly(kAnomalyMissCounting);
    t.LogAnomaly(kAnomalyMissCounting);
    t.anomalyLog->LogAnomaly(12, 1);  // beyond the codes: not counted
    EXPECT_EQ(t.anomalyLog->Counters()[kAnomalyMissCounting], 2);
    EXPECT_TRUE(fs::is_directory(folder_ / "anomaly.txt"));
}

TEST_F(TrackerTest, NoLogNoFile) {
    // CreateAnomalyLog is not called, so anomalyLog stays empty. The reset must happen all the
    // same, without touching the log.
    LayerTracker t = LockedOnLayerThree();
    float presence = 1.0f;
    t.StepTracker(false, true, 8, 0, 4, 512, 8192, presence);  // the offset anomaly again
    EXPECT_EQ(t.mLayerToWatermark, 0);
    EXPECT_FALSE(fs::exists(folder_ / "anomaly.txt"));
}

TEST_F(TrackerTest, LayerSwitchOnAMissedSync) {
    struct Case {
        const char* name;
        bool armed;
        std::int32_t layer, counter;
        std::int32_t newestSync;
        std::int32_t expectedCounter, expectedLayer;
        bool payload, reset;
    };
    // A newest sync value of -1 is a missed sync; any other value changes nothing. In the first
    // row the miss raises the payload flag and sets the countdown to a cycle less one layer, 24.
    // For layer 1 the countdown is compared with 8, the middle of two layers: 13 is 5 away and
    // restarts the search, while 12 is 4 away and is tolerated.
    const Case cases[] = {
        {"not armed, layer 2, one step left", false, 2, 1, -1, 32 - 8, 2, true, false},
        {"sync seen: nothing", false, 2, 1, 5, 1, 2, false, false},
        {"armed, layer 2, at zero: restart", true, 2, 0, -1, 0, 0, false, true},
        {"layer 1, far from the middle of 16: restart", false, 1, 13, -1, 13, 0, false, true},
        {"layer 1, near the middle of 16: nothing", false, 1, 12, -1, 12, 1, false, false},
    };
    for (const auto& c : cases) {
        LayerTracker t = FourLayers();
        t.CounterSyncLayer1 = 100;
        t.blockCounter = 200;
        t.positionCounterMode = c.armed;
        t.mLayerToWatermark = c.layer;
        t.NextSyncPositionCounter = c.counter;
        t.PushHistories(3, 4, true);
        t.PushHistories(c.newestSync, 0, false);
        float presence = 0.9f;
        t.CheckLayerSwitch(presence);
        EXPECT_EQ(t.NextSyncPositionCounter, c.expectedCounter) << c.name;
        EXPECT_EQ(t.mLayerToWatermark, c.expectedLayer) << c.name;
        EXPECT_EQ(t.WatermarkNowPayload, c.payload) << c.name;
        EXPECT_EQ(presence, c.reset ? 0.0f : 0.9f) << c.name;
        EXPECT_EQ(t.syncPositionHistory.empty(), c.reset) << c.name;
        // A restart out of layer 1 forgets the first layer's sync, but out of layer 2 it keeps it.
        // The caller's presence value drops to 0 while the tracker's own presence flag reads true.
        if (c.reset) {
            EXPECT_TRUE(t.mWatermarkNowPresence) << c.name;
            EXPECT_EQ(t.CounterSyncLayer1, c.layer <= 1 ? -1 : 100) << c.name;
        }
    }
}

TEST_F(TrackerTest, SyncAnomalyScores) {
    struct Case {
        const char* name;
        std::int32_t hopIndex;  // h; the oldest confirmed hop is 5
        std::int64_t blockCounter;
        std::int32_t score;  // before
        std::int32_t status, expectedScore;
        bool reset;
    };
    // Cycle of 8 positions (P = 2), hop 1, k = 1: the position (blockCounter - 100) mod 2 must not
    // exceed k for the first test to pass.
    const Case cases[] = {
        {"same hop: confirmed", 5, 101, 1, 2, 0, false},
        {"other hop, position beyond k", 6, 103, 0, -1, 1, false},
        {"other hop within the frame grid", 6, 102, 0, 0, 0, false},
        {"fourth point resets", 6, 103, 3, -1, 0, true},
    };
    for (const auto& c : cases) {
        LayerTracker t;
        t.layerCount = 4;
        t.cycleSteps = 8;
        t.cyclePackets = 1;
        t.ResetTracker();
        t.CreateAnomalyLog();
        // Eight entries fill the cycle, so the oldest one lies a whole cycle back and is what the
        // new sync value 3 is compared with. It is the only entry with a hop.
        for (int i = 0; i < 8; ++i)
            t.PushHistories(i == 0 ? 3 : 100 + i, i == 0 ? 5 : -1, i == 0);
        t.CounterSyncLayer1 = 100;
        t.blockCounter = c.blockCounter;
        t.anomalyScore = c.score;
        t.mLayerToWatermark = 2;
        std::int32_t status = 0;
        // Frame samples 8192 with four layers: multiples of 1 always pass the grid test.
        t.CheckSyncAnomaly(3, c.hopIndex, 1, 1, 8192, status);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(t.anomalyScore, c.expectedScore) << c.name;
        EXPECT_EQ(t.mLayerToWatermark, c.reset ? -1 : 2) << c.name;
        EXPECT_EQ(t.anomalyLog->Counters()[kAnomalySync], c.reset ? 1 : 0) << c.name;
    }
}

TEST_F(TrackerTest, RepeatedSyncTable) {
    struct Case {
        const char* name;
        std::int32_t sync, hop, k, e;
        std::int64_t blockCounter;
        bool flag;
    };
    // Cycle of 8 (P = 2); the oldest step saw sync 3 at hop 5, the next one hop 7.
    const Case cases[] = {
        {"same hop again", 3, 5, 1, 0, 101, true},
        {"the next step's hop", 3, 6, 1, 0, 101, true},
        {"the next step's hop at the cycle's end", 3, 6, 1, 3, 101, false},
        {"other sync value", 4, 5, 1, 0, 101, false},
        {"position beyond the tolerance", 3, 5, 0, 0, 101, false},
        {"unrelated hop", 3, 9, 1, 0, 100, false},
    };
    for (const auto& c : cases) {
        LayerTracker t;
        t.layerCount = 4;
        t.cycleSteps = 8;
        t.cyclePackets = 1;
        t.ResetTracker();
        for (int i = 0; i < 8; ++i)
            t.PushHistories(i == 0 ? 3 : 10 + i, i == 0 ? 5 : 7, i < 2);
        t.CounterSyncLayer1 = 100;
        t.blockCounter = c.blockCounter;
        bool flag = false;
        t.CheckRepeatedSync(c.sync, c.hop, 1, c.k, c.e, flag);
        EXPECT_EQ(flag, c.flag) << c.name;
    }
}

TEST_F(TrackerTest, SyncReadyTable) {
    struct Case {
        std::int32_t layer;
        std::int64_t counterSync;
        bool armed;
        std::int32_t next;
        bool ready;
    };
    // Readiness needs a layer of at least 1 and a known sync, for which 0 is a valid counter and
    // -1 means none. An armed countdown must have reached 0 exactly, as 2 fails; an unarmed one is
    // ready at 2 but not at -1.
    const Case cases[] = {
        {1, 0, true, 0, true},     {1, 0, true, 2, false},   {2, 10, false, 2, true},
        {2, 10, false, -1, false}, {0, 10, false, 0, false}, {1, -1, true, 0, false},
    };
    for (const auto& c : cases) {
        LayerTracker t = FourLayers();
        t.mLayerToWatermark = c.layer;
        t.CounterSyncLayer1 = c.counterSync;
        t.positionCounterMode = c.armed;
        t.NextSyncPositionCounter = c.next;
        EXPECT_EQ(t.IsSyncReady(), c.ready)
            << c.layer << " " << c.counterSync << " " << c.armed << " " << c.next;
    }
}

TEST_F(TrackerTest, RunningCountersDoNotWrap) {
    // More blocks than a 32-bit counter holds (months of continuous input at 512 frames a block).
    LayerTracker t = FourLayers();
    t.CounterSyncLayer1 = 5;
    // That is 3000000009 steps of 4 blocks past the sync at 5, too many for a signed 32-bit value
    // even when counted in steps. 3000000000 is a multiple of 32, so the layer depends on the last
    // 9 steps alone: 9 / 8 = 1.
    t.blockCounter = 5 + 4LL * 3000000000LL + 4 * 9;
    t.mLayerToWatermark = 1;
    EXPECT_EQ(t.Elapsed(4), 3000000009LL);
    EXPECT_TRUE(t.UpdateLayerAtPosition(4));
    EXPECT_EQ(t.layerAtPosition, int((3000000009LL % 32) / 8));
    t.AdvanceBlocks(7, false);
    EXPECT_EQ(t.blockCounter, 5 + 4LL * 3000000000LL + 43);
}

}  // namespace
}  // namespace dsp
