// ctest-labels: concurrency
#include "platform/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::ManualResetEvent;
using std::chrono::milliseconds;

TEST(ManualResetEvent, StaysSetUntilReset) {
    ManualResetEvent e;
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.waitFor(milliseconds(0)));
    EXPECT_FALSE(e.waitFor(milliseconds(2)));
    // Setting twice is the same as setting once: the event keeps no count, so the single reset
    // below clears it.
    e.set();
    e.set();
    EXPECT_TRUE(e.isSet());
    EXPECT_TRUE(e.waitFor(milliseconds(0)));
    e.wait();
    EXPECT_TRUE(e.waitFor(milliseconds(0))) << "a wait must not reset the event";
    e.reset();
    EXPECT_FALSE(e.waitFor(milliseconds(0)));
    EXPECT_TRUE(ManualResetEvent(true).isSet());
}

TEST(ManualResetEvent, WaitAnyAnswersTheFirstSetInListOrder) {
    struct Case {
        std::vector<bool> states;
        std::optional<std::size_t> expected;
    };
    // The answer is the lowest set position, so {false, true, true} gives 1 although the event at
    // 2 is set as well.
    const Case cases[] = {
        {{false}, std::nullopt},
        {{true}, 0},
        {{false, false, false}, std::nullopt},
        {{false, true, true}, 1},
        {{true, true, true}, 0},
        {{false, false, true}, 2},
    };
    for (const auto& c : cases) {
        // Created at its full size and not resized afterwards, because the list below holds
        // pointers to its elements.
        std::vector<ManualResetEvent> storage(c.states.size());
        std::vector<const ManualResetEvent*> list;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            if (c.states[i]) {
                storage[i].set();
            }
            list.push_back(&storage[i]);
        }
        EXPECT_EQ(platform::waitAnyFor(list, milliseconds(0)), c.expected);
        // A zero timeout only looks at the states, while one millisecond lets the call wait; both
        // must give the same answer.
        EXPECT_EQ(platform::waitAnyFor(list, milliseconds(1)), c.expected);
        if (c.expected) {
            // waitAny has no timeout, so calling it for a case without a set event would never
            // return.
            EXPECT_EQ(platform::waitAny(list), *c.expected);
        }
        const bool all = std::find(c.states.begin(), c.states.end(), false) == c.states.end();
        EXPECT_EQ(platform::waitAllFor(list, milliseconds(0)), all);
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            EXPECT_EQ(storage[i].isSet(), c.states[i]) << "waits leave the states alone";
        }
    }
}

TEST(ManualResetEvent, WaitAllNeedsEveryEventSetTogether) {
    ManualResetEvent a, b;
    const ManualResetEvent* both[] = {&a, &b};
    // Event a is set and cleared again before b is set, so each has been set at some time but
    // never both together. A wait that remembered earlier states would wrongly succeed.
    a.set();
    a.reset();
    b.set();
    EXPECT_FALSE(platform::waitAllFor(both, milliseconds(0)));
    a.set();
    EXPECT_TRUE(platform::waitAllFor(both, milliseconds(0)));
    platform::waitAll(both);
}

TEST(ManualResetEvent, RefusesEmptyListsAndNullEvents) {
    ManualResetEvent a(true);
    // The first event is already set, so waitAnyFor could answer 0 without reaching the null. The
    // exception shows that the whole list is checked first.
    const ManualResetEvent* withNull[] = {&a, nullptr};
    std::span<const ManualResetEvent* const> empty;
    EXPECT_THROW(platform::waitAny(empty), std::invalid_argument);
    EXPECT_THROW(platform::waitAnyFor(empty, milliseconds(0)), std::invalid_argument);
    // All events of an empty list are set in the logical sense, yet the call must throw and not
    // return at once.
    EXPECT_THROW(platform::waitAll(empty), std::invalid_argument);
    EXPECT_THROW(platform::waitAllFor(withNull, milliseconds(0)), std::invalid_argument);
    EXPECT_THROW(platform::waitAnyFor(withNull, milliseconds(0)), std::invalid_argument);
}

TEST(ManualResetEventConcurrency, OneSetReleasesEveryWaiter) {
    ManualResetEvent go;
    ManualResetEvent stop;
    constexpr int kWaiters = 6;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                go.wait();
            } else {
                // The stop event is never set, so the only possible answer is 1, the position of
                // go. Half of the threads wait this way and the other half on the event directly.
                const ManualResetEvent* list[] = {&stop, &go};
                EXPECT_EQ(platform::waitAny(list), 1u);
            }
            released.fetch_add(1);
        });
    }
    // Threads that have not begun to wait yet are not missed, because the event stays set and lets
    // them through later.
    go.set();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(released.load(), kWaiters);
}

TEST(ManualResetEventConcurrency, WaitersWakeForTheEventsSetElsewhere) {
    // A chain of threads: each waits for its inbound event and sets the next, so that every wait
    // is released by another thread.
    constexpr int kLinks = 8;
    // Eight threads need nine events: thread i waits for links[i] and sets links[i + 1]. The main
    // thread sets the first and waits for the last.
    std::vector<ManualResetEvent> links(kLinks + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLinks; ++i) {
        threads.emplace_back([&, i] {
            const ManualResetEvent* mine[] = {&links[i]};
            platform::waitAll(mine);
            links[i + 1].set();
        });
    }
    links[0].set();
    links[kLinks].wait();
    for (auto& t : threads) {
        t.join();
    }
    // Every event was set once and waited for, so finding them all still set shows that no wait
    // consumed one.
    for (const auto& e : links) {
        EXPECT_TRUE(e.isSet());
    }
}

}  // namespace
