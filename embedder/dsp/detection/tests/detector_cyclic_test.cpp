/*
 * Drives the cyclic detector's lock logic with scripted peaks and votes instead of audio. Cases
 * that need state build a Probe, write fields into it and call a decision method: Evaluate gains
 * or loses the lock, ConfirmEvaluate and ApplyRefinement judge the fine position, and the shift
 * methods follow moved input. The vote history, the window counter S0 and the lock flag carry over
 * from call to call, so tables that depend on them build a new detector for each row. Geometry,
 * the debug file's header and the static rescan rule are checked as well.
 */
#include "dsp/detector_cyclic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/band_params.h"
#include "dsp/detection_context.h"
#include "detector_fixtures.h"

using namespace dsp;

namespace {

BandParams band(std::int32_t layers) {
    return test::DetectorBand(1000.0f, 10000.0f, 2, layers);
}

// The layer count is the one parameter the cases vary. The names Exposed republishes let them set
// S0 or SyncingOnGoing directly instead of driving the detector into that state.
struct Probe : test::Exposed<DetectorCyclic> {
    explicit Probe(std::int32_t layers) : Exposed(2, false, 1024, band(layers), 6, 5, 2) {}
};

using Candidate = DetectorCyclic::Candidate;
using Confirmation = DetectorCyclic::Confirmation;
using test::Peak;

// Evaluates the peaks in order; returns after how many the detector first locked (0: never).
std::size_t lockAfter(Probe& d, const std::vector<float>& strengths, std::int32_t lagStep = 0) {
    for (std::size_t i = 0; i < strengths.size(); ++i) {
        // With lagStep 0 the peaks share one lag and can agree; with 700 the lags run 0, -700,
        // -1400 and so on. The window stays at the sync base, so only the lag tells positions
        // apart.
        Candidate c = Peak(-lagStep * static_cast<std::int32_t>(i), strengths[i], d.GetSyncBase());
        // Counting from 1 leaves 0 free to mean that no lock came.
        if (d.Evaluate(c, true, 1)) return i + 1;
    }
    return 0;
}

}  // namespace

TEST(DetectorCyclic, DefaultGeometry) {
    const Probe one(1);
    EXPECT_EQ(one.windowsPerFrame(), 8);
    EXPECT_EQ(one.blocksPerStep(), 4);
    // 1024 full-rate samples at decimation 2. Lags that differ by this many decimated samples
    // count as the same position.
    EXPECT_EQ(one.cyclePeriod, 512);
    EXPECT_EQ(one.gate.Limit(), 703);
    EXPECT_FALSE(one.gate.Enabled());
    EXPECT_EQ(one.voteHistory.Capacity(), 8u);
    EXPECT_EQ(one.GetSyncBase(), 8);  // no references: K
    EXPECT_TRUE(one.tracker.mWatermarkNowPresence);

    const Probe four(4);
    // Capacity grows with the layers: 8 windows per frame times 4 layers.
    EXPECT_EQ(four.voteHistory.Capacity(), 32u);
    EXPECT_TRUE(four.voteHistory.neighbour);
    EXPECT_TRUE(four.gate.Enabled());
    EXPECT_FALSE(four.tracker.mWatermarkNowPresence);
    // 393216 samples in steps of 2048, which is 192 steps.
    EXPECT_EQ(four.tracker.cycleSteps, 16384 * 4 * 6 / ((2048 / 512) * 512));
}

TEST(DetectorCyclic, LockThresholds) {
    struct Case {
        const char* what;
        std::int32_t layers;
        std::vector<float> strengths;
        std::size_t lockedAfter;
    };
    const std::vector<Case> cases = {
        // One layer: lock when agreeing entries plus score pass 9.
        {"one layer, strong peaks", 1, {9.0f, 9.0f, 9.0f}, 3},
        {"one layer, valid peaks", 1, {7.0f, 7.0f, 7.0f, 7.0f}, 4},
        {"one layer, three valid peaks", 1, {7.0f, 7.0f, 7.0f}, 0},
        // Several layers: the weight of the position must pass 13.
        {"four layers, strong peaks", 4, {9.0f, 9.0f, 9.0f}, 3},
        {"four layers, valid peaks", 4, std::vector<float>(7, 7.0f), 7},
        {"four layers, six valid peaks", 4, std::vector<float>(6, 7.0f), 0},
        {"four layers, weak agreeing peaks", 4, std::vector<float>(20, 3.0f), 14},  // weight 1 each
    };
    // Evaluate remembers earlier peaks, so each row needs its own detector. The four-layer rows
    // fit a weight of 2 per valid peak: seven make 14 and pass 13, six stop at 12.
    for (const Case& k : cases) {
        Probe d(k.layers);
        EXPECT_EQ(lockAfter(d, k.strengths), k.lockedAfter) << k.what;
    }
    // Twenty peaks of strength 3 are enough for four layers when the lags agree, as the last row
    // shows. Spread 700 apart they must not lock, so the number of peaks alone does not decide.
    for (std::int32_t layers : {1, 4}) {
        Probe scattered(layers);
        EXPECT_EQ(lockAfter(scattered, std::vector<float>(20, 3.0f), 700), 0u) << layers;
    }
}

TEST(DetectorCyclic, MissesWhileLocked) {
    struct Case {
        std::int32_t layers;
        bool ok;
        int level;
        int missesKept;
    };
    const Case cases[] = {
        {1, true, 1, 4},  // K / 2
        {4, true, 2, 6},  // 12 with the layer not yet known, two per miss
        {4, true, 1, 12},
        {1, false, 1, 50},  // without signal the gate counts instead
    };
    for (const Case& k : cases) {
        Probe d(k.layers);
        ASSERT_GT(lockAfter(d, {9.0f, 9.0f, 9.0f}), 0u);
        // Runs one miss more than the lock survives: with missesKept 4, the fifth miss is the one
        // that drops it.
        for (int i = 0; i <= k.missesKept; ++i) {
            // Weak, and at a new lag each time, so the misses support neither the held position
            // nor each other.
            Candidate c = Peak(-2000 - 1000 * i, 2.0f, d.GetSyncBase());
            d.Evaluate(c, k.ok, k.level);
            if (i < k.missesKept) {
                EXPECT_TRUE(d.SyncingOnGoing) << k.layers << " miss " << i;
            }
        }
        EXPECT_EQ(d.SyncingOnGoing, !k.ok) << k.layers;
        // With ok false the lock outlives all 51 evaluations, and each of them shows up in the
        // gate's counter.
        if (!k.ok) {
            EXPECT_EQ(d.gate.Counter(), static_cast<std::uint32_t>(k.missesKept + 1));
        }
    }
}

TEST(DetectorCyclic, LostLockResumesTheTrackerSearch) {
    Probe d(4);
    ASSERT_GT(lockAfter(d, {9.0f, 9.0f, 9.0f}), 0u);
    // At level 2 a four-layer lock survives six misses and falls on the seventh. Testing the flag
    // in the condition keeps further peaks from changing the tracker state checked below.
    for (int i = 0; i < 7 && d.SyncingOnGoing; ++i) {
        Candidate c = Peak(-2000 - 1000 * i, 2.0f, d.GetSyncBase());
        d.Evaluate(c, true, 2);
    }
    EXPECT_FALSE(d.SyncingOnGoing);
    EXPECT_TRUE(d.tracker.mWatermarkNowPresence);
    EXPECT_TRUE(d.tracker.rescanWanted);
}

TEST(DetectorCyclic, SearchCountClearsTheVoteHistory) {
    Probe d(1);
    OffsetCandidate c{3, 1, 6.0f, true};
    // Put into the history directly so that there is something to clear.
    d.voteHistory.Append(c, 512);
    for (int i = 0; i < 230; ++i) {
        Candidate weak = Peak(-1000 * (i % 7), 1.0f, d.GetSyncBase());
        d.Evaluate(weak, true, 1);
    }
    // After 230 fruitless searches the entry is still the only one, so the weak peaks left no
    // votes. The next evaluation is the one that clears the history.
    EXPECT_EQ(d.voteHistory.Entries().size(), 1u);
    Candidate weak = Peak(0, 1.0f, d.GetSyncBase());
    d.Evaluate(weak, true, 1);
    EXPECT_TRUE(d.voteHistory.Entries().empty());
    // Clearing the history does not set the count back to 0.
    EXPECT_EQ(d.searchCount, 231u);
}

TEST(DetectorCyclic, ConfirmEvaluateResidualLimits) {
    struct Case {
        std::int32_t layers;
        std::int32_t lag;
        float strength;
        bool accepted;
    };
    // One layer accepts a residual lag of 1 and needs a strength above 0.5; four layers accept 3
    // and need more than 1.0. In the last row 1024 is two periods of 512, so only the 2 is judged.
    const Case cases[] = {
        {1, 0, 3.0f, true},
        {1, 1, 3.0f, true},
        {1, -1, 3.0f, true},
        {1, 2, 3.0f, false},
        {1, 0, 0.5f, false},
        {1, 0, 0.6f, true},
        {4, 3, 3.0f, true},
        {4, -3, 3.0f, true},
        {4, 4, 3.0f, false},
        {4, 0, 1.0f, false},
        {4, 0, 1.1f, true},
        // A whole cyclic shift leaves no residual.
        {1, 512, 3.0f, true},
        {4, 1024 + 2, 3.0f, true},
    };
    for (const Case& k : cases) {
        Probe d(k.layers);
        Confirmation cc;
        cc.best = d.S0;
        cc.lag = k.lag;
        cc.strength = k.strength;
        EXPECT_EQ(d.ConfirmEvaluate(cc), k.accepted)
            << k.layers << " lag " << k.lag << " strength " << k.strength;
    }
}

TEST(DetectorCyclic, RefinementVoteIsStrictWithSeveralLayers) {
    // Locked, not forced, the coarse and confirmation lags agree: the fine peak is voted on with
    // the candidate as reference. A confidence below the required one restores the position.
    struct Case {
        std::int32_t layers;
        int entries;
        bool taken;
    };
    // One layer refuses a single vote and takes three; four layers refuse three and take nine.
    const Case cases[] = {{1, 1, false}, {1, 3, true}, {4, 3, false}, {4, 9, true}};
    for (const Case& k : cases) {
        Probe d(k.layers);
        d.SyncingOnGoing = true;
        const std::int32_t s0 = d.S0;
        // One window past the current one, so S0 shows afterwards whether the position was taken
        // or restored.
        Candidate c = Peak(0, 9.0f, s0 + 1);
        Confirmation cc;
        cc.strength = 2.0f;
        cc.lag = 0;
        for (int i = 0; i < k.entries; ++i) {
            // A round can change S0 and ConfirmOffset. Setting both again leaves the growing vote
            // history as the only difference between rounds.
            d.S0 = s0;
            d.ConfirmOffset = true;
            d.ApplyRefinement(false, c, cc, true, OffsetCandidate{5, 3, 9.0f, true});
        }
        EXPECT_EQ(d.OffsetRefined(), k.taken ? 5 : 0) << k.layers << " x" << k.entries;
        EXPECT_EQ(d.S0, k.taken ? s0 + 1 : s0) << k.layers << " x" << k.entries;
    }
}

// Forced, one vote is enough, although a single unforced vote is refused for the same layer count.
// With ConfirmOffset off, even a forced call stores no vote and moves no offset.
TEST(DetectorCyclic, ForcedRefinementTakesTheVote) {
    Probe d(1);
    d.SyncingOnGoing = true;
    d.ApplyRefinement(true, Peak(0, 9.0f, d.S0), Confirmation{}, true, OffsetCandidate{1, 3, 9.0f, true});
    EXPECT_EQ(d.OffsetRefined(), 1);

    Probe off(1);
    off.ConfirmOffset = false;
    off.ApplyRefinement(true, Peak(0, 9.0f, off.S0), Confirmation{}, true, OffsetCandidate{1, 3, 9.0f, true});
    EXPECT_EQ(off.OffsetRefined(), 0);
    EXPECT_TRUE(off.voteHistory.Entries().empty());
}

TEST(DetectorCyclic, AdjustAfterShiftKeepsHistoriesWithinTolerance) {
    struct Case {
        std::int32_t delta;
        bool kept;
    };
    // The sign does not matter, and neither does size alone: 42 keeps the histories while the
    // smaller 9 clears them.
    for (const Case& k : {Case{8, true}, Case{42, true}, Case{-42, true}, Case{43, false}, Case{9, false}}) {
        for (std::int32_t layers : {1, 4}) {
            Probe d(layers);
            // Both histories get an entry first, so finding them empty later is the work of
            // AdjustAfterShift.
            d.UpdateOffsetHistory(DetectorCyclic::LagRecord{d.S0, d.S0, 0.0f, 0, 0}, true);
            OffsetCandidate c{10, 1, 6.0f, true};
            d.voteHistory.Append(c, 512);
            d.AdjustAfterShift(k.delta);
            EXPECT_EQ(d.voteHistory.Entries().empty(), !k.kept) << k.delta << " layers " << layers;
            EXPECT_EQ(d.offsetHistory.empty(), !k.kept) << k.delta << " layers " << layers;
        }
    }
}

TEST(DetectorCyclic, ShiftWithAnOddRemainderResetsTheTracker) {
    struct Case {
        std::int32_t frames;
        std::int32_t layers;
        bool reset;
    };
    // Beyond one block of 512 the remainder 10 leaves the tracker alone and 11 resets it, but only
    // with several layers. 512 - 11 covers a shift shorter than a block.
    const Case cases[] = {
        {512 + 10, 4, false}, {512 + 11, 4, true}, {512 - 11, 4, true}, {512 + 11, 1, false}};
    for (const Case& k : cases) {
        Probe d(k.layers);
        // A value other than -1, so that reading -1 after the shift proves a reset.
        d.tracker.mLayerToWatermark = 2;
        std::vector<float> buffer(8192, 0.0f);
        EXPECT_EQ(d.Shift(k.frames, buffer), k.frames);
        EXPECT_EQ(d.tracker.mLayerToWatermark == -1, k.reset) << k.frames << " layers " << k.layers;
        EXPECT_EQ(d.OffsetRefined(), 0);
    }
}

TEST(DetectorCyclic, ShiftCountersMoveByBlocks) {
    Probe d(1);
    const std::int32_t base = d.GetSyncBase();
    d.S0 = base;
    d.ShiftCounters(512);
    EXPECT_EQ(d.S0, base);
    EXPECT_EQ(d.blockNum, 1u);
    // One block is already counted, so three more complete the step: S0 moves on by one and
    // blockNum returns to 0.
    d.ShiftCounters(3 * 512);
    EXPECT_EQ(d.S0, base + 1);  // a whole step of four blocks
    EXPECT_EQ(d.blockNum, 0u);
}

TEST(DetectorCyclic, DebugHeaderFollowsTheLayerCount) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "cyclic_debug_test";
    std::filesystem::create_directories(dir);
    const std::filesystem::path previous = std::filesystem::current_path();
    // The debug file is read back by a relative name, so the working directory decides where it
    // lands.
    std::filesystem::current_path(dir);
    struct Case {
        std::int32_t layers;
        std::string first;
        int columns;
    };
    for (const Case& k : {Case{1, "SyncingOnGoing", 11}, Case{4, "counter", 17}}) {
        {
            // The inner scope destroys the detector before its file is read. The context is
            // declared first so that it outlives the detector.
            DetectionContext context;
            DetectorCyclic d(2, true, 1024, band(k.layers), 6, 5, 2);
            d.Setup(band(k.layers), 48000.0f, context);
        }
        std::ifstream in("detectionG3.txt");
        std::string header;
        std::getline(in, header);
        EXPECT_EQ(header.substr(0, k.first.size()), k.first);
        EXPECT_EQ(static_cast<int>(std::count(header.begin(), header.end(), '\t')) + 1, k.columns);
    }
    // Leave the directory before deleting it, since some platforms refuse to remove the current
    // one.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

TEST(DetectorCyclic, RescanLagIsFixedInDecimatedSamples) {
    // The rescan accepts a frame-long confirmation whose lag lies within 2 % of a cyclic period
    // of 3072 decimated samples. With the default band (upper edge 10000 Hz, D = 2) that is 6144
    // samples; a custom band with an upper edge of 6000 Hz decimates by 4, so the same constant
    // stands for 12288 samples and the 6144-sample position is refused.
    struct Case {
        const char* what;
        std::int32_t decimation;
        std::int32_t lagSamples;
        bool accepted;
    };
    // At decimation 2 the period is 512 and 2 % of it is 10.24: 20 extra samples are 10 decimated
    // ones and pass, 22 are 11 and fail. At decimation 4, 6144 samples are a lag of only 1536.
    const Case cases[] = {
        {"default band, 6144 samples", 2, 6144, true},     {"default band, within 2 %", 2, 6144 + 20, true},
        {"default band, beyond 2 %", 2, 6144 + 22, false}, {"6000 Hz band, 6144 samples", 4, 6144, false},
        {"6000 Hz band, 12288 samples", 4, 12288, true},
    };
    EXPECT_EQ(SelectDecimation(48000.0f, 10000.0f, 2), 2);
    EXPECT_EQ(SelectDecimation(48000.0f, 6000.0f, 2), 4);
    for (const Case& k : cases) {
        const std::int32_t k8 = 8, base = 16;
        DetectorCyclic::Confirmation u;
        u.best = base / k8 + 1;
        u.strength = 6.0f;
        u.lag = k.lagSamples / k.decimation;
        EXPECT_EQ(DetectorCyclic::RescanAccepts(u, base, k8, 1024 / k.decimation), k.accepted) << k.what;
    }
    // Same window and lag as the accepted first row, so the strength of 5.5 is what gets it
    // refused.
    DetectorCyclic::Confirmation weak;
    weak.best = 3;
    weak.lag = 3072;
    weak.strength = 5.5f;
    EXPECT_FALSE(DetectorCyclic::RescanAccepts(weak, 16, 8, 512));
}
