/*
 * Drives the detector with hand-made peaks and checks the state each step leaves, so no audio has
 * to be generated or correlated. Evaluate gathers peaks until they support a lock and stores its
 * window in S0. ConfirmEvaluate then measures a peak against that position, and ApplyRefinement
 * turns coarse and fine offsets into a refined one by voting. Shift and AdjustAfterShift move this
 * shared state when the input is displaced. Table rows that use a detector get a fresh one, since
 * lock, scores and histories carry over between calls.
 */
#include "dsp/detector_third_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/band_params.h"
#include "dsp/detection_context.h"
#include "detector_fixtures.h"

using namespace dsp;

namespace {

// Opens the detector's internal state to the tests. With a decimation of 2, the frame of 16384
// samples holds 8192 lag positions: 8 windows of 1024, each with 4 blocks of 256. At full rate a
// block is 512 samples, so peak lags and shift lengths in these tests are on different scales.
struct Probe : test::Exposed<DetectorThirdGen> {
    Probe() : Exposed(2, 16384, 4096, 2048, false) {}
};

using Candidate = DetectorThirdGen::Candidate;
using LagRecord = DetectorThirdGen::LagRecord;
using test::Peak;

BandParams defaultBand() {
    return test::DetectorBand(1969.0f, 5015.0f, 1);
}

}  // namespace

TEST(DetectorThirdGen, DefaultGeometry) {
    const Probe d;
    EXPECT_EQ(d.windowsPerFrame(), 8);
    EXPECT_EQ(d.blocksPerStep(), 4);
    EXPECT_EQ(d.GetSyncBase(), 0);  // no references yet
    EXPECT_FALSE(d.GetSyncingState());
    EXPECT_EQ(d.candidateHop, -1);
}

TEST(DetectorThirdGen, ConvertLag) {
    struct Case {
        std::int32_t lag, w, m;
        std::int32_t window, residual;
        std::uint32_t block;
    };
    // A position runs against its lag: the peak lies at 1024 w - lag, rounded to the nearest
    // block. Lag 1000 at w = 0 gives -1000, nearest to -1024, so window -1 wraps to 7 and a
    // residual of -24 is left. With m = 2 a block spans 512, so 130 still rounds to 0; with m = 1
    // it would be past half a block of 256.
    const Case cases[] = {
        {0, 0, 1, 0, 0, 0},
        {-300, 0, 1, 0, -44, 1},  // 300 samples on: block 1 of window 0, 44 short of it
        {1000, 0, 1, 7, -24, 0},  // before the frame start: wraps to the last window
        {100, 3, 1, 3, 100, 0},
        {130, 0, 2, 0, 130, 0},  // full-rate units: a whole frame wraps back to window 0
        {-1, 0, 1, 0, -1, 0},
        {1, 0, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        const Probe d;
        LagRecord r;
        // ConvertLag overwrites its lag argument with the residual, so the second call needs a
        // fresh copy. The flag selects whether the result goes to window or window2.
        std::int32_t lag = c.lag;
        d.ConvertLag(lag, c.w, r, true, c.m);
        EXPECT_EQ(r.window, c.window) << c.lag << "@" << c.w;
        EXPECT_EQ(lag, c.residual) << c.lag << "@" << c.w;
        EXPECT_EQ(r.blockInStep, c.block) << c.lag << "@" << c.w;
        LagRecord second;
        lag = c.lag;
        d.ConvertLag(lag, c.w, second, false, c.m);
        EXPECT_EQ(second.window2, c.window) << c.lag << "@" << c.w;
    }
}

TEST(DetectorThirdGen, LockNeedsAgreeingEvidence) {
    struct Case {
        const char* what;
        std::vector<Candidate> peaks;
        std::size_t lockedAfter;
    };
    // Fewer peaks are needed the stronger they are: two of 9, three of 7 or seven of 3. The rows
    // one peak short mark each limit, and 6.8 against 7 brackets the strength that makes a peak
    // valid. lockedAfter is the number of peaks consumed when Evaluate first returns true, or 0
    // for no lock.
    const std::vector<Case> cases = {
        {"two strong peaks", {Peak(0, 9.0f), Peak(0, 9.0f)}, 2},
        {"one strong peak", {Peak(0, 9.0f)}, 0},
        {"three valid peaks", {Peak(0, 7.0f), Peak(0, 7.0f), Peak(0, 7.0f)}, 3},
        {"two valid peaks", {Peak(0, 7.0f), Peak(0, 7.0f)}, 0},
        {"strength 6.8 is not valid", {Peak(0, 6.8f), Peak(0, 6.8f), Peak(0, 6.8f)}, 0},
        {"weak agreeing peaks lock by agreement alone", std::vector<Candidate>(7, Peak(0, 3.0f)), 7},
        {"weak peaks one short", std::vector<Candidate>(6, Peak(0, 3.0f)), 0},
        {"weak scattered peaks", {Peak(0, 3.0f), Peak(-2000, 3.0f), Peak(-4000, 3.0f), Peak(-6000, 3.0f)}, 0},
    };
    for (const Case& k : cases) {
        Probe d;
        std::size_t lockedAt = 0;
        for (std::size_t i = 0; i < k.peaks.size(); ++i) {
            Candidate c = k.peaks[i];
            if (d.Evaluate(c) && lockedAt == 0) lockedAt = i + 1;
        }
        EXPECT_EQ(lockedAt, k.lockedAfter) << k.what;
    }
}

// A strong peak scores 4 and a miss takes 2 away, with zero as the floor. The weak peaks lie at
// -7000 and then twice at -3000, more than a window from the first one even around the frame end,
// so they cannot support it.
TEST(DetectorThirdGen, SearchScoreDecaysOnMisses) {
    Probe d;
    Candidate strongPeak = Peak(0, 9.0f);
    d.Evaluate(strongPeak);
    EXPECT_EQ(d.searchScore, 4u);
    for (std::uint32_t expected : {2u, 0u, 0u}) {
        Candidate weak = Peak(-3000 - 2000 * static_cast<std::int32_t>(expected), 1.0f);
        d.Evaluate(weak);
        EXPECT_EQ(d.searchScore, expected);
    }
}

TEST(DetectorThirdGen, LockIsLostAfterMoreThanAQuarterFrameOfMisses) {
    Probe d;
    for (int i = 0; i < 2; ++i) {
        Candidate c = Peak(0, 9.0f);
        d.Evaluate(c);
    }
    ASSERT_TRUE(d.SyncingOnGoing);
    // Weak peaks far from the locked position: K / 4 = 2 misses are tolerated.
    const std::int32_t lags[] = {-2000, -4000, -6000};
    // The third miss exceeds the limit and ends the lock, while confirmMisses keeps its value of 3
    // instead of starting over. The lags are 2000 apart so that the misses do not support each
    // other as a new position.
    for (int i = 0; i < 3; ++i) {
        Candidate c = Peak(lags[i], 2.0f);
        d.Evaluate(c);
        EXPECT_EQ(d.SyncingOnGoing, i < 2) << i;
        EXPECT_EQ(d.confirmMisses, static_cast<std::uint32_t>(i + 1));
    }
}

TEST(DetectorThirdGen, AgreeingPeakClearsMisses) {
    Probe d;
    for (int i = 0; i < 2; ++i) {
        Candidate c = Peak(0, 9.0f);
        d.Evaluate(c);
    }
    Candidate miss = Peak(-3000, 2.0f);
    d.Evaluate(miss);
    EXPECT_EQ(d.confirmMisses, 1u);
    // Strength 2 is weak evidence when searching for a lock, but enough to clear the misses when
    // the peak falls on the locked position.
    Candidate agreeing = Peak(0, 2.0f);
    d.Evaluate(agreeing);
    EXPECT_EQ(d.confirmMisses, 0u);
    EXPECT_TRUE(d.SyncingOnGoing);
}

// A strong peak elsewhere moves the lock at once: lag -3072 is position 3 x 1024, hence S0 = 3.
// Offsets collected around the old position say nothing about the new one, so they are dropped.
TEST(DetectorThirdGen, StrongDisagreeingPeakReanchorsTheLock) {
    Probe d;
    for (int i = 0; i < 2; ++i) {
        Candidate c = Peak(0, 9.0f);
        d.Evaluate(c);
    }
    ASSERT_EQ(d.S0, 0);
    // Lowered by hand, so that finding it true afterwards shows that the move raised it.
    d.ConfirmOffset = false;
    Candidate elsewhere = Peak(-3 * 1024, 9.5f);  // three windows on
    EXPECT_TRUE(d.Evaluate(elsewhere));
    EXPECT_EQ(d.S0, 3);
    EXPECT_TRUE(d.ConfirmOffset);  // histories were cleared
    EXPECT_TRUE(d.offsetHistory.empty());
    EXPECT_FLOAT_EQ(d.Estimator().probaEmbedAtLeastQ7, 0.0f);
}

TEST(DetectorThirdGen, OffsetHistoryAgreement) {
    struct Case {
        std::int32_t first, second;
        std::int32_t agreeing;
    };
    // Positions in decimated samples; tolerance 8 / D = 4; differences wrap into the frame (8192).
    const Case cases[] = {{100, 100, 1}, {100, 104, 1}, {100, 105, 0},
                          {8190, 2, 1},  {2, 8190, 1},  {0, 4096, 0}};
    for (const Case& c : cases) {
        Probe d;
        LagRecord a;
        a.offset = -c.first;
        d.UpdateOffsetHistory(a);
        LagRecord b;
        b.offset = -c.second;
        EXPECT_EQ(d.UpdateOffsetHistory(b), c.agreeing) << c.first << " " << c.second;
    }
    Probe d;
    for (int i = 0; i < 20; ++i)
        d.UpdateOffsetHistory(LagRecord{});
    EXPECT_EQ(d.offsetHistory.size(), 16u);
}

TEST(DetectorThirdGen, ConfirmEvaluate) {
    struct Case {
        const char* what;
        std::int32_t lag;
        float strength;
        bool accepted;
    };
    // A fresh probe has S0 = 0, so a peak is on the position if it converts to window 0, block 0
    // and a residual of at most 1 either way. Strength cannot make up for distance: residual 2
    // fails even at 50. Lag -256 leaves no residual but falls on block 1. The strength is stored
    // for rejected peaks too.
    const Case cases[] = {
        {"on the position", 0, 3.0f, true}, {"residual 1", 1, 3.0f, true},
        {"residual -1", -1, 3.0f, true},    {"residual 2", 2, 50.0f, false},
        {"strength 0.5", 0, 0.5f, false},   {"another block of the step", -256, 3.0f, false},
    };
    for (const Case& k : cases) {
        Probe d;
        Candidate rc = Peak(k.lag, k.strength);
        EXPECT_EQ(d.ConfirmEvaluate(rc), k.accepted) << k.what;
        EXPECT_EQ(d.candidateHop, k.accepted ? 0 : -1) << k.what;
        EXPECT_FLOAT_EQ(d.strength, k.strength) << k.what;
    }
}

TEST(DetectorThirdGen, ConfirmEvaluateAcceptsTheWindowAfterAStrongCandidate) {
    struct Case {
        std::int32_t candidateHop, hopIndex;
        float candidateStrength;
        bool accepted;
    };
    // A peak off the position can pass on the credit of the hop before it, as with candidate hop 3
    // and hop index 4. The candidate is used up whether or not it helps, so it cannot carry a
    // second window.
    const Case cases[] = {
        {3, 4, 2.0f, true},  {3, 4, 1.0f, false},  // candidate too weak
        {3, 5, 2.0f, false},                       // not the next window
        {7, 8, 2.0f, false},                       // the candidate was the last window of the frame
        {0, 1, 2.0f, false},                       // no candidate
    };
    for (const Case& k : cases) {
        Probe d;
        d.candidateHop = k.candidateHop;
        d.candidateStrength = k.candidateStrength;
        d.hopIndex = k.hopIndex;
        Candidate rc = Peak(5, 3.0f);  // residual 5: not accepted on its own
        EXPECT_EQ(d.ConfirmEvaluate(rc), k.accepted) << k.candidateHop << "->" << k.hopIndex;
        EXPECT_EQ(d.candidateHop, -1);
    }
}

TEST(DetectorThirdGen, RefinementWithoutWantedVoteDoesNothing) {
    Probe d;
    // ConfirmOffset is the request for a vote. Once it is down, even a strong fine peak and a
    // coarse offset of 20 change nothing.
    d.ConfirmOffset = false;
    d.offset = 20;
    d.ApplyRefinement(true, Peak(0, 9.0f), true, OffsetCandidate{1, 3, 9.0f, true});
    EXPECT_EQ(d.OffsetRefined(), 0);
    EXPECT_TRUE(d.voteHistory.Entries().empty());
}

TEST(DetectorThirdGen, RefinementRightAfterLockTakesTheForcedVote) {
    struct Case {
        std::int32_t fine;
        std::int32_t refined;
    };
    // With the first argument true, one fine peak moves the offset at once, without the three
    // agreeing votes needed later. The peak at 40 is still recorded as a vote, although it does
    // not move the offset.
    for (const Case& k : {Case{1, 1}, Case{0, 0}, Case{-1, -1}, Case{40, 0}}) {
        Probe d;
        d.ApplyRefinement(true, Peak(0, 9.0f), true, OffsetCandidate{k.fine, 3, 9.0f, true});
        EXPECT_EQ(d.OffsetRefined(), k.refined) << k.fine;  // 40 lies outside the tolerance of 8
        EXPECT_EQ(d.voteHistory.Entries().size(), 1u);
    }
}

TEST(DetectorThirdGen, RefinementWhileConfirmed) {
    // A coarse offset far from the refined one moves the refined offset to it at once.
    Probe far;
    far.testIsValid = true;
    far.offset = 20;  // reference 2 x 20 = 40 samples
    far.ApplyRefinement(false, Peak(0, 9.0f), false, OffsetCandidate{});
    EXPECT_EQ(far.OffsetRefined(), 40);

    // Near fine peaks are voted on: three agreeing entries give confidence 1.
    Probe near;
    near.testIsValid = true;
    for (int i = 0; i < 3; ++i) {
        near.ApplyRefinement(false, Peak(0, 9.0f), true, OffsetCandidate{5, 3, 9.0f, true});
        EXPECT_EQ(near.OffsetRefined(), i < 2 ? 0 : 5) << i;
    }
    EXPECT_TRUE(near.ConfirmOffset);  // confidence below 2: keep refining
    // An offset of 5 samples is less than a block of 512, so the window and block counters stay
    // put.
    EXPECT_EQ(near.S0, 0);
    EXPECT_EQ(near.blockNum, 0u);
}

TEST(DetectorThirdGen, AdjustAfterShift) {
    struct Case {
        std::int32_t delta;
        bool kept;
    };
    // Up to 8 samples either way, the votes move along: offset 10 becomes 2 after a shift of 8,
    // and 18 after -8. From 9 on, the old measurements are dropped and ConfirmOffset is raised to
    // ask for new votes.
    for (const Case& k : {Case{8, true}, Case{-8, true}, Case{9, false}, Case{-9, false}}) {
        Probe d;
        for (int i = 0; i < 3; ++i)
            d.UpdateOffsetHistory(LagRecord{});
        OffsetCandidate c{10, 1, 6.0f, true};
        d.voteHistory.Append(c, 512);
        d.ConfirmOffset = false;
        d.AdjustAfterShift(k.delta);
        if (k.kept) {
            ASSERT_EQ(d.voteHistory.Entries().size(), 1u) << k.delta;
            EXPECT_EQ(d.voteHistory.Entries()[0].offset, 10 - k.delta);
            EXPECT_EQ(d.offsetHistory.size(), 3u) << k.delta;
            EXPECT_FALSE(d.ConfirmOffset);
        } else {
            EXPECT_TRUE(d.voteHistory.Entries().empty()) << k.delta;
            EXPECT_TRUE(d.offsetHistory.empty()) << k.delta;
            EXPECT_TRUE(d.ConfirmOffset);
        }
    }
}

TEST(DetectorThirdGen, ShiftMovesCountersAndRefinedOffset) {
    struct Case {
        std::int32_t frames;
        std::uint32_t blockNum;
        std::int32_t refined;
        bool historiesKept;
    };
    // Whole blocks go to blockNum and the rest is added to the refined offset. The histories
    // survive if that rest is within 8, so 0 and 4 keep them while 188 and -10 do not. A backward
    // shift borrows no block: -10 stays a negative offset, and GetPhase folds it to 502.
    const Case cases[] = {
        {512, 1, 0, true},     // one block: counters only
        {1024, 2, 0, true},    // two blocks
        {700, 1, 188, false},  // one block and 188 samples: the refined offset takes the remainder
        {516, 1, 4, true},     // a shift within the vote tolerance keeps the histories
        {-10, 0, -10, false},
    };
    for (const Case& k : cases) {
        DetectionContext context;
        Probe d;
        d.Setup(defaultBand(), 48000.0f, context);
        d.UpdateOffsetHistory(LagRecord{});
        std::vector<float> buffer(8192, 0.0f);
        EXPECT_EQ(d.Shift(k.frames, buffer), k.frames);
        EXPECT_EQ(d.blockNum, k.blockNum) << k.frames;
        EXPECT_EQ(d.OffsetRefined(), k.refined) << k.frames;
        EXPECT_EQ(d.GetPhase(), ((k.refined % 512) + 512) % 512) << k.frames;
        EXPECT_EQ(d.offsetHistory.empty(), !k.historiesKept) << k.frames;
    }
}

TEST(DetectorThirdGen, ShiftLongerThanTheBufferDoesNothing) {
    DetectionContext context;
    Probe d;
    d.Setup(defaultBand(), 48000.0f, context);
    std::vector<float> buffer(100, 0.0f);
    // The return value is the requested length even when nothing moved, so it does not tell a
    // caller whether the shift took place.
    EXPECT_EQ(d.Shift(512, buffer), 512);
    EXPECT_EQ(d.blockNum, 0u);
}

TEST(DetectorThirdGen, EstimatorFollowsTheSecondQualityLevel) {
    struct Case {
        float effective, second;
        float scale;
    };
    // The estimator needs a second quality above zero. Its scale is then midway between the two
    // levels, (7 + 5) / 2 = 6, and a scale of 0 means that it is off.
    for (const Case& k : {Case{7.0f, 5.0f, 6.0f}, Case{7.0f, -1.0f, 0.0f}, Case{7.0f, 0.0f, 0.0f}}) {
        DetectionContext context;
        Probe d;
        BandParams band = defaultBand();
        band.effectiveQuality = k.effective;
        band.secondQuality = k.second;
        d.Setup(band, 48000.0f, context);
        EXPECT_FLOAT_EQ(d.Estimator().scale, k.scale);
    }
}

TEST(EmbedStrengthEstimator, EvaluateLogs) {
    struct Case {
        std::vector<float> history;
        float expected;
    };
    // The result is the excess of the sum over slope x count + intercept, not below zero. A newest
    // value above slope + intercept gives 1 outright, so 2.0 yields 1.0 and not the excess of 0.7.
    // Three times 1.3 only reaches that limit, so there the sum decides.
    const std::vector<Case> cases = {
        {{}, 0.0f},
        {{2.0f}, 1.0f},              // newest above slope + intercept (1.3)
        {{1.0f}, 0.0f},              // 1.0 - 1.3 clipped
        {{1.0f, 1.2f}, 0.0f},        // 2.2 - 2.3 clipped
        {{1.3f, 1.3f, 1.3f}, 0.6f},  // 3.9 - 3.3
    };
    for (const Case& c : cases) {
        float total = 0.0f;
        for (float x : c.history)
            total += x;
        EXPECT_NEAR(EmbedStrengthEstimator::EvaluateLogs(total, c.history, 1.0f, 0.3f), c.expected, 1e-5);
    }
    // A sum above the line: 3 entries of 1.2 against 3 x 0.9 + 0.4 = 3.1 -> 0.5.
    EXPECT_NEAR(EmbedStrengthEstimator::EvaluateLogs(3.6f, {1.2f, 1.2f, 1.2f}, 0.9f, 0.4f), 0.5f, 1e-5);
}

TEST(DetectorThirdGen, DebugHeaderHasTheEstimatorColumnOnlyWhenItWorks) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "third_gen_debug_test";
    std::filesystem::create_directories(dir);
    const std::filesystem::path previous = std::filesystem::current_path();
    // The debug file is created relative to the working directory, so the test moves to its own
    // folder. It must move back before deleting that folder, because some platforms refuse to
    // remove the current directory. The checks in between use EXPECT, as the early return of a
    // failed ASSERT would skip both steps.
    std::filesystem::current_path(dir);
    struct Case {
        float second;
        int columns;
    };
    for (const Case& k : {Case{-1.0f, 11}, Case{5.0f, 12}}) {
        {
            // The inner scope destroys the detector before the file is read, so buffered output
            // has been written by then. The second pass reads the first line again, so the header
            // has to replace the old file and not be appended to it.
            DetectionContext context;
            DetectorThirdGen d(2, 16384, 4096, 2048, true);
            BandParams band = defaultBand();
            band.effectiveQuality = 7.0f;
            band.secondQuality = k.second;
            d.Setup(band, 48000.0f, context);
        }
        std::ifstream in("detectionG3.txt");
        std::string header;
        std::getline(in, header);
        EXPECT_EQ(header.rfind("SyncingOnGoing\ttestIsValid\tS0", 0), 0u) << header;
        EXPECT_EQ(static_cast<int>(std::count(header.begin(), header.end(), '\t')) + 1, k.columns) << header;
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}
