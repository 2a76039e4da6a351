// The worker's float ring and descriptor queue, driven from one thread: order across the wrap,
// short reads of a closed ring, flushes that abandon a read, and the guarded reset and resize.

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "worker_queues.h"

namespace {

using AudioWM::DescriptorQueue;
using AudioWM::FloatRing;
using AudioWM::OutputDescriptor;

std::vector<float> Ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(FloatRing, KeepsOrderAcrossTheWrap) {
    FloatRing ring;
    ring.Resize(10);
    // Pushes and pops of uneven sizes move the indices round the capacity several times.
    float next = 0.0f;
    float expected = 0.0f;
    for (std::size_t round = 0; round < 12; ++round) {
        const std::size_t n = 1 + (round * 7) % 10;
        const auto in = Ramp(n, next);
        next += float(n);
        ASSERT_EQ(ring.Push(in.data(), n), FloatRing::kPushed);
        std::vector<float> out(n);
        const auto popped = ring.Pop(out.data(), n);
        ASSERT_EQ(popped.count, n);
        ASSERT_FALSE(popped.abandoned);
        EXPECT_EQ(out, Ramp(n, expected)) << round;
        expected += float(n);
    }
    EXPECT_EQ(ring.Count(), 0u);
}

TEST(FloatRing, ClosedRingGivesShortReadsThenNothing) {
    FloatRing ring;
    ring.Resize(16);
    const auto in = Ramp(5, 1.0f);
    ring.Push(in.data(), 5);
    ring.Close();
    EXPECT_EQ(ring.Push(in.data(), 5), FloatRing::kClosed);
    std::vector<float> out(8, -1.0f);
    const auto popped = ring.Pop(out.data(), 8);
    EXPECT_EQ(popped.count, 5u);
    EXPECT_FALSE(popped.abandoned);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5), in);
    EXPECT_EQ(ring.Pop(out.data(), 8).count, 0u);
}

TEST(FloatRing, FlushAbandonsTheNextReadAndAWriterClearsIt) {
    FloatRing ring;
    ring.Resize(16);
    const auto in = Ramp(6, 0.0f);
    ring.Push(in.data(), 6);
    ring.Flush();
    EXPECT_EQ(ring.Count(), 0u);
    std::vector<float> out(4);
    EXPECT_TRUE(ring.Pop(out.data(), 4).abandoned);

    ring.Flush();
    ring.Push(in.data(), 6);  // a writer entering clears the flush
    const auto popped = ring.Pop(out.data(), 4);
    EXPECT_FALSE(popped.abandoned);
    EXPECT_EQ(popped.count, 4u);
}

TEST(FloatRing, ResetAndResizeRefuseARingThatHoldsSamples) {
    FloatRing ring;
    ring.Resize(8);
    const auto in = Ramp(3, 0.0f);
    ring.Push(in.data(), 3);
    EXPECT_THROW(ring.Resize(16), std::runtime_error);
    ring.Reset();  // open and holding samples: allowed
    ring.Close();
    try {
        ring.Reset();
        FAIL() << "reset of a closed ring with samples";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Try resetting the queue state but the queue is not empty");
    }
    ring.Discard();
    ring.Reset();
    EXPECT_EQ(ring.Push(in.data(), 3), FloatRing::kPushed);
    try {
        ring.Resize(4);
        FAIL() << "resize of a ring with samples";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Try reallocating internal buffer but the queue is not empty");
    }
}

TEST(DescriptorQueue, OrderFlushAndClose) {
    DescriptorQueue queue;
    for (int64_t i = 0; i < 3; ++i)
        queue.Append(OutputDescriptor{100 + i, i, 2, 0});
    OutputDescriptor d;
    ASSERT_EQ(queue.Take(d), DescriptorQueue::kTaken);
    EXPECT_EQ(d.frames, 100);
    EXPECT_EQ(d.stamp, 0);

    queue.Flush();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(queue.Take(d), DescriptorQueue::kInterrupted);

    queue.Append(OutputDescriptor{7, 70, 4, 1});
    queue.Close();
    queue.Append(OutputDescriptor{8, 80, 4, 1});  // refused once closed
    EXPECT_THROW(queue.Reset(), std::runtime_error);
    ASSERT_EQ(queue.Take(d), DescriptorQueue::kTaken);
    EXPECT_EQ(d.stamp, 70);
    EXPECT_EQ(d.containerBytes, 4);
    EXPECT_EQ(queue.Take(d), DescriptorQueue::kClosed);
    queue.Reset();
    queue.Append(OutputDescriptor{9, 90, 2, 0});
    EXPECT_EQ(queue.Size(), 1u);
}

}  // namespace
