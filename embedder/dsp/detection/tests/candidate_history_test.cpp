/*
 * Checks how noisy offset estimates on a circle of a given period are collected and settled by
 * vote. Offsets are folded into one period around zero, so distances stay small across the seam.
 * CandidateHistory keeps a bounded list of such candidates, can move them together when the time
 * base shifts, and compares them with a reference in Vote, which returns a confidence and fills a
 * result candidate. Most voting rules sit in one table, where each row starts from a fresh
 * history; the seam and Reset have their own tests.
 */
#include "dsp/candidate_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace dsp {
namespace {

TEST(WrapOffset, WrapsIntoThePeriodCentredOnZero) {
    struct Case {
        std::int64_t x;
        std::int32_t period;
        std::int32_t expected;
    };
    // The range is half open for an even period: with 512, 255 stays but 256 becomes -256. An odd
    // period is symmetric, so 5 gives -2 to 2 and 3 folds to -2. The last row removes nine whole
    // periods, so a single add or subtract of the period would not be enough.
    const Case cases[] = {
        {300, 512, -212},   {256, 512, -256},
        {-257, 512, 255},   {255, 512, 255},
        {-256, 512, -256},  {0, 512, 0},
        {1024 + 3, 512, 3}, {-1024 - 3, 512, -3},
        {2, 5, 2},          {-3, 5, 2},
        {3, 5, -2},         {-2, 5, -2},
        {7, 1, 0},          {4096 * 9 + 2047, 4096, 2047},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrapOffset(c.x, c.period), c.expected) << c.x << " mod " << c.period;
}

// The difference is second minus first, wrapped: -250 - 250 = -500, which is 12 modulo 512. The
// tolerance is inclusive and applies to the magnitude, so -7 passes a tolerance of 7. The output
// is written even when the answer is false.
TEST(WrapOffset, DifferenceReportsTolerance) {
    std::int32_t d = 0;
    EXPECT_TRUE(OffsetDifference(250, -250, 512, 12, d));  // 250 -> -250 is 12 across the seam
    EXPECT_EQ(d, 12);
    EXPECT_FALSE(OffsetDifference(0, 13, 512, 12, d));
    EXPECT_EQ(d, 13);
    EXPECT_TRUE(OffsetDifference(10, 3, 512, 7, d));
    EXPECT_EQ(d, -7);
}

// Strength comes before weight here, while the aggregate stores weight first; swapping them would
// still compile in many calls.
OffsetCandidate At(std::int32_t offset, float strength = 6.0f, std::int32_t weight = 1) {
    return {offset, weight, strength, false};
}

TEST(CandidateHistory, AppendWrapsAndKeepsCapacity) {
    CandidateHistory h(3);
    OffsetCandidate c = At(300);
    h.Append(c, 512);
    EXPECT_EQ(c.offset, -212);  // the caller's candidate is wrapped too
    for (std::int32_t o : {1, 2, 3}) {
        // Append takes its argument by reference and writes the wrapped offset back, so a named
        // object is needed.
        OffsetCandidate e = At(o);
        h.Append(e, 512);
    }
    // Four candidates went into a capacity of 3, so the oldest, -212, is gone. The size is
    // asserted because front() and back() on an empty container are undefined.
    ASSERT_EQ(h.Entries().size(), 3u);
    EXPECT_EQ(h.Entries().front().offset, 1);
    EXPECT_EQ(h.Entries().back().offset, 3);
}

// The shift is subtracted from each offset: -250 - 10 = -260, which folds to 252.
TEST(CandidateHistory, ShiftMovesEveryOffsetAndWraps) {
    CandidateHistory h(8);
    for (std::int32_t o : {-250, 0, 250}) {
        OffsetCandidate e = At(o);
        h.Append(e, 512);
    }
    h.Shift(10, 512);
    EXPECT_EQ(h.Entries()[0].offset, 252);  // -260 wraps
    EXPECT_EQ(h.Entries()[1].offset, -10);
    EXPECT_EQ(h.Entries()[2].offset, 240);
}

struct VoteCase {
    const char* name;
    std::vector<OffsetCandidate> entries;  // appended oldest first
    std::uint32_t capacity;
    bool neighbour;
    // Comes back as the result when the vote refuses, and is the centre from which the distance of
    // entries is measured.
    OffsetCandidate reference;
    std::uint32_t tolerance;
    bool force;
    bool strict;
    // Without force, the winner replaces the reference in these rows only when the confidence
    // reaches this number; with 0, even a tie of confidence 0 yields a winner.
    int required;
    int confidence;
    OffsetCandidate result;  // expected result candidate
};

TEST(CandidateHistory, VoteTable) {
    // Weight 9 and strength 1.5 match no entry, so a returned reference can be told from a winner
    // that also lies at offset 10.
    const OffsetCandidate ref10{10, 9, 1.5f, false};
    // Confidence depends on how much of the capacity agrees: five equal entries out of 8 give 2,
    // three give 1. Polarity in the expected winner follows the sign of the strength, true for 6
    // and false for -4. In the strict majority row, polarity alone separates a refusal from a win
    // at 20.
    const std::vector<VoteCase> cases = {
        {"empty history", {}, 8, false, ref10, 8, true, false, 0, 0, ref10},
        {"five agreeing entries",
         std::vector<OffsetCandidate>(5, At(10)),
         8,
         false,
         ref10,
         8,
         false,
         false,
         1,
         2,
         {10, 1, 6.0f, true}},
        {"three agreeing entries",
         std::vector<OffsetCandidate>(3, At(10)),
         8,
         false,
         ref10,
         8,
         false,
         false,
         1,
         1,
         {10, 1, 6.0f, true}},
        {"weak mean, not forced", std::vector<OffsetCandidate>(5, At(10, 4.0f)), 8, false, ref10, 8, false,
         false, 1, 0, ref10},
        {"weak mean, forced",
         std::vector<OffsetCandidate>(5, At(10, -4.0f)),
         8,
         false,
         ref10,
         8,
         true,
         false,
         1,
         2,
         {10, 1, -4.0f, false}},
        {"too few entries in range",
         {At(10), At(10), At(100), At(100), At(100)},
         8,
         false,
         ref10,
         8,
         false,
         false,
         1,
         0,
         ref10},
        {"nothing in range", {At(100), At(120)}, 8, false, ref10, 8, true, false, 0, 0, ref10},
        // Ties at distance 3 (offset 7) and 1 (offset 11): the nearer wins only with the flag.
        {"tie with neighbour flag",
         {At(7), At(7), At(11), At(11), At(11, 6.0f, 0), At(7, 6.0f, 0)},
         8,
         true,
         ref10,
         8,
         false,
         false,
         0,
         0,
         {11, 1, 6.0f, true}},
        {"tie without neighbour flag",
         {At(7), At(7), At(11), At(11), At(11, 6.0f, 0), At(7, 6.0f, 0)},
         8,
         false,
         ref10,
         8,
         false,
         false,
         0,
         0,
         {7, 1, 6.0f, true}},
        // Majority 6 of 8 at 20, two at 22: share (6-2)/6 = 0.67 passes 0.5, fails strict 0.9.
        {"majority, lenient",
         {At(20), At(20), At(22), At(20), At(22), At(20), At(20), At(20)},
         8,
         false,
         At(20),
         8,
         false,
         false,
         1,
         1,
         {20, 1, 6.0f, true}},
        {"majority, strict",
         {At(20), At(20), At(22), At(20), At(22), At(20), At(20), At(20)},
         8,
         false,
         At(20),
         8,
         false,
         true,
         1,
         0,
         At(20)},
        // With the neighbour flag, 5 at 21 and 3 at 20 count as one peak (confidence 2 because
        // n + a fills 7/8 of the history); below required 2 the runner-up's count is merged.
        {"adjacent bins, merged",
         {At(21), At(20), At(21), At(20), At(21), At(20), At(21), At(21)},
         8,
         true,
         At(20),
         8,
         false,
         false,
         1,
         2,
         {21, 2, 6.0f, true}},
        {"adjacent bins, not merged",
         {At(21), At(20), At(21), At(20), At(21), At(20), At(21), At(21)},
         8,
         true,
         At(20),
         8,
         false,
         false,
         2,
         2,
         {21, 1, 6.0f, true}},
        // Forced: best at distance 1 from the reference is accepted without confidence.
        {"forced near acceptance",
         {At(11), At(11), At(50)},
         8,
         false,
         ref10,
         3,
         true,
         false,
         2,
         0,
         {11, 1, 6.0f, true}},
        {"forced far refusal", {At(17), At(17), At(50)}, 8, false, ref10, 8, true, false, 2, 0, ref10},
    };
    for (const auto& c : cases) {
        CandidateHistory h(c.capacity, c.neighbour);
        for (auto e : c.entries)
            h.Append(e, 512);
        // Starts from values that no row expects, so a Vote that returns without filling the
        // result fails, also for an empty history.
        OffsetCandidate result{-1, -1, -1.0f, true};
        const int r = h.Vote(c.reference, result, 512, c.tolerance, c.force, c.strict, c.required);
        EXPECT_EQ(r, c.confidence) << c.name;
        EXPECT_EQ(result.offset, c.result.offset) << c.name;
        EXPECT_EQ(result.weight, c.result.weight) << c.name;
        EXPECT_FLOAT_EQ(result.strength, c.result.strength) << c.name;
        EXPECT_EQ(result.polarity, c.result.polarity) << c.name;
        EXPECT_FALSE(h.fresh) << c.name;
    }
}

TEST(CandidateHistory, VoteAcrossThePeriodSeam) {
    // Entries either side of the seam of period 512 are all near a reference of -256.
    CandidateHistory h(8);
    // Offset 255 is one step from -256 on the circle, though 511 apart as plain numbers. Without
    // wrapping, the five entries at 255 would fall outside the tolerance of 4 and could not win.
    for (std::int32_t o : {255, 255, 255, 255, 255, -256}) {
        OffsetCandidate e = At(o);
        h.Append(e, 512);
    }
    OffsetCandidate result;
    EXPECT_EQ(h.Vote(At(-256), result, 512, 4, false, false, 1), 1);
    EXPECT_EQ(result.offset, 255);
}

TEST(CandidateHistory, ResetRestoresFreshFromNeighbour) {
    CandidateHistory h(8, true);
    OffsetCandidate e = At(1);
    h.Append(e, 512);
    OffsetCandidate result;
    // Called for its effect on the fresh flag; the returned confidence does not matter here.
    h.Vote(At(1), result, 512, 8, false, false, 1);
    EXPECT_FALSE(h.fresh);
    h.Reset();
    EXPECT_TRUE(h.fresh);
    EXPECT_TRUE(h.Entries().empty());
}

}  // namespace
}  // namespace dsp
