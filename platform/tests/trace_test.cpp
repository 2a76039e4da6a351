// ctest-labels: concurrency
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/testing/recording_trace_sink.h"

namespace {

using platform::TraceEvent;
using platform::TraceProvider;
using platform::testing::RecordingTraceSink;

// Builds an event from what the filter looks at, level and keyword. The other members keep their
// defaults, which tests overwrite where they need to.
TraceEvent eventOf(std::uint8_t level, std::uint64_t keyword, std::string_view name = "e") {
    TraceEvent e;
    e.name = name;
    e.level = level;
    e.keyword = keyword;
    return e;
}

// The table spells out the filter. A level passes if it is at most the session's maximum, or if
// that maximum is 0. A keyword passes if it is 0, or if it shares a bit with `any` and contains
// all bits of `all`. For example 0x2000 shares a bit with 0x3000 but lacks the required 0x1000, so
// it is refused, while 0x3000 passes.
TEST(TraceProvider, EnabledTestFollowsLevelAndKeywords) {
    struct Case {
        std::uint8_t maxLevel;
        std::uint64_t any;
        std::uint64_t all;
        std::uint8_t level;
        std::uint64_t keyword;
        bool enabled;
    };
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    const Case cases[] = {
        {5, kAll, 0, 5, 0x1000, true},
        {5, kAll, 0, 6, 0x1000, false},
        {4, kAll, 0, 5, 0x1, false},
        {4, kAll, 0, 0, 0x1, true},
        {0, kAll, 0, 255, 0x1, true},  // level 0 in the session: every level
        {5, 0, 0, 5, 0x1000, false},   // a session that names no keyword gets keyword 0 events only
        {5, 0, 0, 5, 0, true},
        {5, 0x1000, 0, 5, 0x1000, true},
        {5, 0x1000, 0, 5, 0x1, false},
        {5, 0x1000, 0, 5, 0, true},  // keyword 0 always passes
        {5, 0x3000, 0x1000, 5, 0x2000, false},
        {5, 0x3000, 0x1000, 5, 0x3000, true},
        {5, 0x200000000000, 0, 5, 0x200000000000, true},
        {5, 0x200000000000, 0, 5, 0x100000000000, false},
    };
    for (const auto& c : cases) {
        RecordingTraceSink sink;
        TraceProvider provider("test.provider");
        // Before a session enables the provider, even the combinations that pass later are
        // refused.
        EXPECT_FALSE(provider.isEnabled(c.level, c.keyword));
        provider.enable(sink, c.maxLevel, c.any, c.all);
        // The levels are converted to int because a stream prints an 8-bit integer as a character.
        SCOPED_TRACE(::testing::Message() << "max " << int(c.maxLevel) << " any " << c.any << " all " << c.all
                                          << " level " << int(c.level) << " keyword " << c.keyword);
        EXPECT_EQ(provider.isEnabled(c.level, c.keyword), c.enabled);
        EXPECT_EQ(platform::traceEnabled(provider.handle(), c.level, c.keyword), c.enabled);
        // The return value of write must match both the enabled test and what reaches the sink:
        // one entry or none.
        EXPECT_EQ(provider.write(eventOf(c.level, c.keyword)), c.enabled);
        EXPECT_EQ(sink.entries().size(), c.enabled ? 1u : 0u);
    }
}

TEST(TraceProvider, WritesNothingWithoutAProviderOrSession) {
    // Handle 0 stands for no provider; both free functions must answer false for it.
    EXPECT_FALSE(platform::traceEnabled(0, 1, 0));
    EXPECT_FALSE(platform::traceWrite(0, eventOf(1, 0)));

    RecordingTraceSink sink;
    TraceProvider provider("p");
    EXPECT_FALSE(platform::traceWrite(provider.handle(), eventOf(1, 0)));
    provider.enable(sink, 5);
    EXPECT_TRUE(platform::traceWrite(provider.handle(), eventOf(1, 0, "kept")));
    provider.disable();
    EXPECT_FALSE(provider.isEnabled(1, 0));
    // The sink is still alive here, so the missing entry is due to disable and not to a lost sink.
    EXPECT_FALSE(platform::traceWrite(provider.handle(), eventOf(1, 0, "dropped")));
    EXPECT_EQ(sink.names(), std::vector<std::string>{"kept"});
}

TEST(TraceProvider, SinkReceivesTheEventWhole) {
    RecordingTraceSink sink;
    TraceProvider provider("quiral.test");
    provider.enable(sink, 5, 0x1000);
#ifndef _WIN32
    // Outside Windows the handle can be turned back into the very provider object it came from.
    EXPECT_EQ(TraceProvider::fromHandle(provider.handle()), &provider);
#endif
    EXPECT_NE(provider.handle(), 0u);

    TraceEvent e = eventOf(5, 0x1000, "stage");
    e.opcode = platform::trace_opcode::kStart;
    e.activity = platform::createActivityId();
    e.related = platform::createActivityId();
    e.instName = "studio 1";
    e.counter = 77;
    ASSERT_TRUE(provider.write(e));
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].provider, "quiral.test");
    const auto& got = entries[0].event;
    EXPECT_EQ(got.name, "stage");
    // Nothing in this test sets a channel; 11 is what the event arrives with when the caller
    // leaves it alone.
    EXPECT_EQ(got.channel, 11);
    EXPECT_EQ(got.opcode, platform::trace_opcode::kStart);
    EXPECT_EQ(got.activity, e.activity);
    EXPECT_EQ(got.related, e.related);
    EXPECT_EQ(got.instName, "studio 1");
    EXPECT_EQ(got.counter, 77u);
}

TEST(ActivityId, FreshIdsAreNeverZeroAndDistinct) {
    EXPECT_TRUE(platform::ActivityId{}.isZero());
    platform::ActivityId one;
    // Sets the last of the 16 bytes, so a zero test that stopped early would be caught.
    one.bytes[15] = 1;
    EXPECT_FALSE(one.isZero());

    std::set<std::array<std::uint8_t, 16>> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = platform::createActivityId();
        EXPECT_FALSE(id.isZero());
        // The set refuses a duplicate, and `second` is then false.
        EXPECT_TRUE(seen.insert(id.bytes).second);
    }
}

TEST(ActivityIdConcurrency, ThreadsNeverGetTheSameId) {
    constexpr int kThreads = 4;
    constexpr int kIds = 2000;
    // The outer vector has its full size before the threads start, and each thread appends to its
    // own element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    std::vector<std::vector<platform::ActivityId>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIds; ++i) {
                made[t].push_back(platform::createActivityId());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Read after the joins, when the vectors no longer change. All 4 times 2000 ids go into one
    // set, which also finds ids shared between threads.
    std::set<std::array<std::uint8_t, 16>> seen;
    for (const auto& ids : made) {
        for (const auto& id : ids) {
            EXPECT_TRUE(seen.insert(id.bytes).second);
        }
    }
}

// Three writers run while another thread keeps switching the session on and off. How many events
// get through depends on timing, so the test compares two counts and expects no fixed number.
TEST(TraceProviderConcurrency, WritersRaceWithEnableAndDisable) {
    RecordingTraceSink sink;
    TraceProvider provider("p");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                if (provider.write(eventOf(5, 0x1000))) {
                    written.fetch_add(1);
                }
            }
        });
    }
    std::thread session([&] {
        // Even rounds enable and odd rounds disable. The loop runs until the writers are done, so
        // switching goes on for as long as they write.
        for (int round = 0; !stop.load(); ++round) {
            if (round % 2 == 0) {
                provider.enable(sink, 5, 0x1000);
            } else {
                provider.disable();
            }
        }
    });
    for (auto& t : writers) {
        t.join();
    }
    // Must come after the writers' joins and before the session's: without it the session thread
    // would never end.
    stop = true;
    session.join();
    // Holds only if write returns true exactly as often as the sink records an event, also when a
    // disable falls in the middle of a write.
    EXPECT_EQ(sink.entries().size(), static_cast<std::size_t>(written.load()));
}

}  // namespace
