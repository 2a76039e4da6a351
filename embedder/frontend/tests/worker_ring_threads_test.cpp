// ctest-labels: concurrency
// The worker's float ring between a writer and a reader thread: requests larger than the ring on
// both sides, a reader that wants more than a writer waiting for room leaves, and a close while a
// writer is still inside. Every sample arrives once and in order; nothing waits for ever.

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "worker_queues.h"

namespace {

using AudioWM::FloatRing;

struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> pushes;  // cycled
    std::vector<std::size_t> pops;    // cycled
};

TEST(FloatRingThreads, EverySampleArrivesOnceInOrder) {
    const Case cases[] = {
        {"reads larger than the ring", 96, {7, 64, 200, 1}, {300, 5, 97}},
        {"writes larger than the ring", 96, {500, 3}, {48, 49, 1}},
        {"reads of exactly the ring", 64, {64, 13}, {64}},
        {"a ring of one", 1, {3, 1}, {2, 1}},
    };
    for (const Case& c : cases) {
        FloatRing ring;
        ring.Resize(c.capacity);
        constexpr std::size_t kTotal = 20000;
        std::thread writer([&] {
            std::vector<float> in;
            std::size_t sent = 0;
            for (std::size_t i = 0; sent < kTotal; ++i) {
                const std::size_t n = std::min(c.pushes[i % c.pushes.size()], kTotal - sent);
                in.resize(n);
                std::iota(in.begin(), in.end(), float(sent));
                ring.Push(in.data(), n);
                sent += n;
            }
            ring.Close();
        });
        std::vector<float> got;
        std::vector<float> out;
        for (std::size_t i = 0;; ++i) {
            out.assign(c.pops[i % c.pops.size()], -1.0f);
            const FloatRing::PopResult popped = ring.Pop(out.data(), out.size());
            ASSERT_FALSE(popped.abandoned) << c.name;
            got.insert(got.end(), out.begin(), out.begin() + long(popped.count));
            if (popped.count < out.size()) break;  // closed and drained
        }
        writer.join();
        std::vector<float> want(kTotal);
        std::iota(want.begin(), want.end(), 0.0f);
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(FloatRingThreads, ACloseWhileTheWriterIsInsideStillDeliversItsSamples) {
    FloatRing ring;
    ring.Resize(32);
    std::vector<float> in(1000);
    std::iota(in.begin(), in.end(), 0.0f);
    int pushed = -1;
    std::thread writer([&] { pushed = ring.Push(in.data(), in.size()); });
    std::vector<float> first(16);
    ASSERT_EQ(ring.Pop(first.data(), first.size()).count, 16u);  // the writer is inside now
    ring.Close();
    std::vector<float> rest(2000, -1.0f);
    std::size_t got = 0;
    for (;;) {
        const FloatRing::PopResult popped = ring.Pop(rest.data() + got, rest.size() - got);
        got += popped.count;
        if (popped.count == 0) break;
    }
    writer.join();
    EXPECT_EQ(pushed, FloatRing::kClosed);
    ASSERT_EQ(got, 984u);
    for (std::size_t i = 0; i < got; ++i)
        ASSERT_EQ(rest[i], float(16 + i)) << i;
}

TEST(FloatRingThreads, AFlushReleasesAWriterWaitingOnAFullRing) {
    FloatRing ring;
    ring.Resize(8);
    std::vector<float> in(100, 1.0f);
    int pushed = -1;
    std::thread writer([&] { pushed = ring.Push(in.data(), in.size()); });
    // The writer fills the ring and waits; a flush from here ends its call.
    while (ring.Count() < 8)
        std::this_thread::yield();
    ring.Flush();
    writer.join();
    EXPECT_EQ(pushed, FloatRing::kInterrupted);
    EXPECT_EQ(ring.Count(), 0u);
}

}  // namespace
