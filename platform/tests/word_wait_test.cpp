// ctest-labels: concurrency
#include "platform/word_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using platform::waitWhileWordIs;
using platform::wakeWordWaiters;

TEST(WordWait, ReturnsAtOnceWhenTheWordHoldsAnotherValue) {
    const std::uint32_t values[] = {0, 1, 0x80000000u, 0xffffffffu};
    for (const std::uint32_t value : values) {
        const std::atomic<std::uint32_t> word{value};
        waitWhileWordIs(word, value + 1);
        waitWhileWordIs(word, value - 1);
    }
    std::atomic<std::uint32_t> nobodySleeps{0};
    wakeWordWaiters(nobodySleeps);  // harmless without sleepers
}

TEST(WordWaitConcurrency, HandsATurnBackAndForthWithoutLosingAWake) {
    // Each side sleeps until the turn is its own and then passes it on: a wake lost between a
    // side's check and its sleep stops both for ever (MinGW's std::atomic<>::wait does this about
    // once in a few hundred thousand hand-offs under Wine).
    constexpr std::uint32_t kHandOffs = 200000;
    std::atomic<std::uint32_t> turn{0};
    auto side = [&](std::uint32_t parity) {
        for (std::uint32_t mine = parity; mine < kHandOffs; mine += 2) {
            for (std::uint32_t seen = turn.load(); seen != mine; seen = turn.load()) {
                waitWhileWordIs(turn, seen);
            }
            turn.fetch_add(1);
            wakeWordWaiters(turn);
        }
    };
    std::thread odd(side, 1);
    side(0);
    odd.join();
    EXPECT_EQ(turn.load(), kHandOffs);
}

TEST(WordWaitConcurrency, OneWakeReleasesEverySleeper) {
    constexpr int kSleepers = 6;
    std::atomic<std::uint32_t> word{0};
    std::atomic<int> asleep{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        sleepers.emplace_back([&] {
            asleep.fetch_add(1);
            while (word.load() == 0)
                waitWhileWordIs(word, 0);
        });
    }
    // Some may not sleep yet when the wake comes: they find the word changed and do not sleep.
    while (asleep.load() < kSleepers)
        std::this_thread::yield();
    word.store(1);
    wakeWordWaiters(word);
    for (auto& t : sleepers)
        t.join();
    EXPECT_EQ(word.load(), 1u);
}

}  // namespace
