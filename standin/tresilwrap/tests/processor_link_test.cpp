// The embedder link's ring arithmetic, its audio callback (copy, wrap, overflow, size errors)
// and its event callback.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "processor_fixture.h"
#include "watermark/embedder_link.h"

namespace {

using testing_support::Containing;
using testing_support::LogCaptures;
using watermark::EmbedderLink;
using watermark::kRingValues;

// Indexes run from 0 to 0x87FF, twice the 0x4400 positions of the ring, so equal indexes mean
// empty and indexes 0x4400 apart mean full. With a single lap both states would look the same.
TEST(RingArithmetic, FillPositionAndAdvance) {
    struct Case {
        std::uint32_t read, write, fill;
    };
    // The third case has wrapped: 0x10 + 0x8800 - 0x87F0 = 0x20. The last one yields more than the
    // ring can hold, so RingFill is plain modular subtraction without a clamp.
    for (const Case c : {Case{0, 0, 0}, Case{0, 0x4400, 0x4400}, Case{0x87F0, 0x10, 0x20},
                         Case{0x4400, 0, 0x4400}, Case{100, 40, 0x8800 - 60}}) {
        EXPECT_EQ(watermark::RingFill(c.read, c.write), c.fill) << c.read << " " << c.write;
    }
    EXPECT_EQ(watermark::RingPosition(0x43FF), 0x43FFu);
    EXPECT_EQ(watermark::RingPosition(0x4400), 0u);
    EXPECT_EQ(watermark::RingPosition(0x87FF), 0x43FFu);
    // 0x87F0 + 32 is 0x8810, which wraps to 0x10. 0x87E0 + 32 lands exactly on 0x8800, which is no
    // index any more and must become 0.
    EXPECT_EQ(watermark::RingAdvance(0x87F0, 32), 0x10u);
    EXPECT_EQ(watermark::RingAdvance(0x87E0, 32), 0u);
    EXPECT_EQ(watermark::RingAdvance(0x10, 32), 0x30u);
}

class LinkTest : public ::testing::Test {
  protected:
    // Sets both indexes so that the ring holds `fill` values ending at `write`.
    void Place(std::uint32_t write, std::uint32_t fill) {
        link_->writeIndex.store(write);
        // When `write` is the smaller one, the read index lies in the lap before: Place(0x10,
        // 0x20) gives 0x10 + 0x8800 - 0x20 = 0x87F0.
        link_->readIndex.store(write >= fill ? write - fill : write + 0x8800 - fill);
    }
    // Consecutive values let a test tell from a slot's content which input sample landed there.
    std::vector<std::int32_t> Counting(std::uint32_t count, std::int32_t from = 1) {
        std::vector<std::int32_t> v(count);
        std::iota(v.begin(), v.end(), from);
        return v;
    }

    LogCaptures logs_;
    watermark::WrapperSlot slot_;  // nothing bound: the callbacks need no wrapper
    std::unique_ptr<EmbedderLink> link_ = std::make_unique<EmbedderLink>(slot_, "WM");
};

TEST_F(LinkTest, AWriteThatReachesTheEndContinuesAtTheStart) {
    // 16 positions are left before the end, so values 1 to 16 fill 0x43F0 to 0x43FF and values 17
    // to 64 go to positions 0 to 47.
    Place(0x43F0, 0);
    const auto samples = Counting(64);
    link_->OnAudio(samples.data(), 64 * 4, 0);
    // The index moves on into the second lap, 0x43F0 + 64 = 0x4430, although the position it
    // stands for is 0x30.
    EXPECT_EQ(link_->writeIndex.load(), 0x4430u);
    EXPECT_EQ(link_->ring[0x43F0], 1);
    EXPECT_EQ(link_->ring[0x43FF], 16);
    EXPECT_EQ(link_->ring[0], 17);
    EXPECT_EQ(link_->ring[47], 64);
    std::vector<float> out(64);
    link_->Read(out.data(), 64, 1.0f);
    EXPECT_EQ(out, std::vector<float>(samples.begin(), samples.end()));
    EXPECT_EQ(link_->Fill(), 0u);
}

TEST_F(LinkTest, WhatDoesNotFitIsDroppedInWholeFramesAndReported) {
    struct Case {
        std::uint32_t fill;    // values already in the ring
        std::uint32_t values;  // values delivered
        std::uint32_t copied;
        const char* line;
    };
    // In the first case 100 of 512 values fit, and the other 412 are 206 frames of two values. In
    // the last, three values are free but only one whole frame goes in, so 6 values or 3 frames
    // are lost.
    const Case cases[] = {
        {kRingValues - 100, 512, 100, "WM: output queue overflow, dropped 206 frames (total 206)"},
        {0x43FF, 8, 0,
         "WM: output queue overflow, dropped 4 frames (total 4)"},  // one free value holds no frame
        {0x43FD, 8, 2, "WM: output queue overflow, dropped 3 frames (total 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        link_ = std::make_unique<EmbedderLink>(slot_, "WM");
        // Equal arguments put the read index at 0, so the free space is the stretch from the fill
        // level to the end of the ring.
        Place(c.fill, c.fill);
        const auto samples = Counting(c.values);
        link_->OnAudio(samples.data(), c.values * 4, 0);
        EXPECT_EQ(link_->writeIndex.load(), c.fill + c.copied);
        EXPECT_EQ(link_->droppedTotal, c.values - c.copied);
        EXPECT_EQ(Containing(logs_.audio->Take(), c.line).size(), 1u);
    }
}

TEST_F(LinkTest, OverflowMessagesAreLimitedButTheTotalKeepsCounting) {
    Place(kRingValues, kRingValues);
    const auto samples = Counting(8);
    for (int k = 0; k < 5; ++k)
        link_->OnAudio(samples.data(), 32, 0);
    // Counted in values, not frames: 5 deliveries of 8 values into a full ring.
    EXPECT_EQ(link_->droppedTotal, 40u);
    EXPECT_EQ(Containing(logs_.audio->Take(), "overflow").size(), 1u);
}

TEST_F(LinkTest, ABufferOfPartFramesIsRefused) {
    const auto samples = Counting(3);
    // 12 bytes are one and a half frames. The whole buffer is refused, not just its odd half, so
    // the write index stays where it was.
    link_->OnAudio(samples.data(), 12, 0);
    EXPECT_EQ(link_->writeIndex.load(), 0u);
    EXPECT_EQ(
        Containing(logs_.audio->Take(),
                   "WM:Internal error Tresil lib returned data size 12 not a multiple of one frame (8 bytes)")
            .size(),
        1u);
}

TEST_F(LinkTest, EventsAreLoggedByKindAndTheStartIdentifierIsKept) {
    struct Case {
        std::int32_t kind;
        bool logEvents;
        const char* text;
        int severity;  // 0: no line
        std::int64_t id;
    };
    // The last two rows separate logging from the identifier: with logging off the number is still
    // kept, and text that is not a number leaves the identifier at 0 while its line is logged.
    const Case cases[] = {
        {1, true, "x", logcore::kWarn, 0},
        {0, true, "y", logcore::kInfo, 0},
        {2, true, "z", logcore::kError, 0},
        {7, true, "w", logcore::kVerb, 0},
        {0, false, "Start watermarking using ID 4242", 0, 4242},
        {0, true, "Start watermarking using ID abc", logcore::kInfo, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        link_ = std::make_unique<EmbedderLink>(slot_, "WM");
        link_->logEvents = c.logEvents;
        // Empties the capture, so that the lines taken after the event belong to this case alone.
        logs_.main->Take();
        link_->OnEvent(TresilWrapEvent{c.kind, 7, c.text});
        const auto lines = logs_.main->Take();
        if (c.severity == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], (testing_support::LogLine{c.severity,
                                                          std::string("WM TRESIL_DORN: ") + c.text + "(7)"}));
        }
        EXPECT_EQ(link_->watermarkId.load(), c.id);
    }
}

}  // namespace
