// ctest-labels: concurrency
#include "logcore/log_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/start_gate.h"

namespace {

using logcore::LogRing;
using logcore::LogRingTexts;

// Fills the fields other than message and severity with fixed values, so that a test can compare
// each one after its trip through the ring.
logcore::Record recordOf(std::string_view message, int severity = logcore::kError) {
    logcore::Record record;
    record.time = {1741334703, 42000};
    record.severity = severity;
    record.threadId = 77;
    record.line = 42;
    record.file = __FILE__;
    record.function = "AudioLoop";
    record.message = message;
    return record;
}

// The space lets runProducers split the two numbers again: messageOf(3, 17) gives "3 17".
std::string messageOf(int producer, int index) {
    return std::to_string(producer) + " " + std::to_string(index);
}

// Keeps the messages it is given, in order.
class Collector final : public logcore::IAppender {
  public:
    // Both vectors grow under one lock, so index i in messages() and in severities() belongs to
    // the same record.
    void write(const logcore::Record& record) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(record.message);
        severities_.push_back(record.severity);
    }
    // Returns a copy made under the lock, so the caller can read it without holding up writes.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<int> severities() const {
        std::lock_guard lock(mutex_);
        return severities_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<int> severities_;
};

TEST(LogRing, HoldsOneLapInOrderThenDropsAndCounts) {
    LogRing ring;
    // A push before setup() is refused but not counted, so the drop count checked below comes from
    // the loop alone.
    EXPECT_FALSE(ring.push(recordOf("before set-up")));
    ring.setup();
    // Severities cycle from 1 to 9 (i = 0 gives 1, i = 8 gives 9, i = 9 gives 1 again), so an
    // entry that came out with a neighbour's severity would show.
    for (int i = 0; i < 1025; ++i)
        ring.push(recordOf(messageOf(0, i), 1 + i % 9));
    EXPECT_EQ(ring.dropped(), 1u) << "only the 1025th finds the ring full; the one before set-up is no drop";

    auto collector = std::make_shared<Collector>();
    // The maximum of 10 lies above each severity pushed, so the logger's filter takes nothing away
    // and the collector sees the whole lap.
    logcore::Logger target(0, 10);
    target.setAppenders({collector});
    EXPECT_EQ(ring.drainInto(target), 1024u);
    const auto messages = collector->messages();
    ASSERT_EQ(messages.size(), 1024u);
    for (int i = 0; i < 1024; ++i) {
        EXPECT_EQ(messages[i], messageOf(0, i));
        EXPECT_EQ(collector->severities()[i], 1 + i % 9);
    }

    // The freed slots take a second lap.
    EXPECT_TRUE(ring.push(recordOf("second lap")));
    // The entry comes from the ring that is to fill it; pop() writes into it and replayRecord()
    // turns its content back into a record.
    logcore::LogRingEntry entry = ring.makeEntry();
    ASSERT_TRUE(ring.pop(entry));
    const logcore::Record replayed = entry.replayRecord();
    EXPECT_EQ(replayed.message, "second lap");
    EXPECT_EQ(replayed.time, (logcore::Timestamp{1741334703, 42000}));
    EXPECT_EQ(replayed.threadId, 77u);
    EXPECT_EQ(replayed.line, 42);
    EXPECT_EQ(replayed.file, __FILE__);
    EXPECT_EQ(replayed.function, "AudioLoop");
    // The second lap held one entry, so the ring is empty again and pop() reports that with false
    // instead of waiting.
    EXPECT_FALSE(ring.pop(entry));
}

TEST(LogRing, LongerTextsAreCutOnACharacterOrCopiedWhole) {
    // "\xC3\xA9" is one two-byte character: a cut never splits it.
    struct Case {
        LogRingTexts::Longer longer;
        std::string message;
        std::string kept;
    };
    // Exactly as long as the message limit of the rings below, so this text must pass uncut and
    // one more byte must be cut.
    const std::string fits(8, 'm');
    // The limit counts bytes. "1234567" plus the two-byte character makes 9, and a cut at 8 would
    // halve the character, so 7 bytes stay. "123456" plus the character is exactly 8, so the
    // character stays and "xyz" goes.
    const Case cases[] = {
        {LogRingTexts::Longer::kCut, fits, fits},
        {LogRingTexts::Longer::kCut, fits + "x", fits},
        {LogRingTexts::Longer::kCut, "1234567\xC3\xA9", "1234567"},
        {LogRingTexts::Longer::kCut, "123456\xC3\xA9xyz", "123456\xC3\xA9"},
        {LogRingTexts::Longer::kWhole, std::string(1000, 'w'), std::string(1000, 'w')},
    };
    for (const auto& c : cases) {
        // The 4 limits the function name and the 8 the message. With kCut "LongFunctionName"
        // becomes "Long"; with kWhole both limits are exceeded without loss.
        LogRing ring({4, 8, c.longer});
        ring.setup();
        logcore::Record record = recordOf(c.message);
        record.function = "LongFunctionName";
        ASSERT_TRUE(ring.push(record));
        logcore::LogRingEntry entry = ring.makeEntry();
        ASSERT_TRUE(ring.pop(entry));
        EXPECT_EQ(entry.replayRecord().message, c.kept) << c.message;
        EXPECT_EQ(entry.replayRecord().function,
                  c.longer == LogRingTexts::Longer::kCut ? "Long" : "LongFunctionName");
    }
}

// Producers at once with one consumer draining all the while. Each producer's messages are
// "<producer> <index>", so a lost, doubled or reordered entry shows in the per-producer sequence.
struct Outcome {
    std::vector<std::vector<int>> received;  // per producer, the indices in the order they left
    std::uint64_t dropped = 0;
};

// Runs one ring through a whole life: all producers push at once, the consumer optionally drains
// meanwhile, and the calling thread empties what is left after every thread has ended.
Outcome runProducers(int producers, int each, bool drainMeanwhile) {
    LogRing ring;
    ring.setup();
    Outcome outcome;
    // Sized before the threads start, so the consumer can index by producer number without the
    // outer vector ever growing.
    outcome.received.resize(static_cast<std::size_t>(producers));
    // Producers still pushing; the consumer's loop ends when this reaches zero.
    std::atomic<int> running{producers};
    // One place more than there are producers, for the consumer, which arrives at the gate even
    // when it is not going to drain.
    platform::testing::StartGate start(static_cast<std::size_t>(producers) + 1);
    // Files "3 17" as index 17 under producer 3. It needs no lock: the consumer thread calls it
    // until it is joined, and the calling thread after that.
    auto take = [&](logcore::LogRingEntry& entry) {
        const std::string message(entry.replayRecord().message);
        const auto space = message.find(' ');
        outcome.received[std::stoul(message.substr(0, space))].push_back(
            std::stoi(message.substr(space + 1)));
    };
    std::thread consumer([&] {
        logcore::LogRingEntry entry = ring.makeEntry();
        start.arrive_and_wait();
        while (drainMeanwhile && running.load() > 0)
            if (ring.pop(entry)) take(entry);
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // Built before the gate, so that formatting does not spread out the pushes that are
            // meant to collide.
            std::vector<std::string> messages;
            for (int i = 0; i < each; ++i)
                messages.push_back(messageOf(p, i));
            start.arrive_and_wait();
            for (const auto& message : messages)
                ring.push(recordOf(message));
            // Comes after this producer's last push, so the consumer does not stop while pushes
            // are still to come.
            running.fetch_sub(1);
        });
    for (auto& thread : threads)
        thread.join();
    consumer.join();
    // The consumer may see the count reach zero with entries still in the ring, and without
    // draining it takes none at all. This last pass collects them, so that received and dropped
    // together cover every push.
    logcore::LogRingEntry entry = ring.makeEntry();
    while (ring.pop(entry))
        take(entry);
    outcome.dropped = ring.dropped();
    return outcome;
}

// Eight producers share the capacity evenly, 128 records each for 1024 slots, so even with nobody
// draining the ring fills exactly and no push may fail.
TEST(LogRingConcurrency, ManyProducersBelowCapacityLoseNothing) {
    for (const bool drain : {false, true}) {
        const Outcome outcome = runProducers(8, static_cast<int>(LogRing::kCapacity / 8), drain);
        EXPECT_EQ(outcome.dropped, 0u);
        for (const auto& indices : outcome.received) {
            ASSERT_EQ(indices.size(), LogRing::kCapacity / 8);
            for (std::size_t i = 0; i < indices.size(); ++i)
                EXPECT_EQ(indices[i], static_cast<int>(i));
        }
    }
}

// 8 producers with 2000 records each make 16000 pushes. Without draining 1024 are delivered and
// 14976 must be counted as dropped.
TEST(LogRingConcurrency, AboveCapacityEveryRecordIsDeliveredOnceOrCountedAsDropped) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    // Without a consumer exactly one lap gets in; with one, whatever it frees in time.
    for (const bool drain : {false, true}) {
        const Outcome outcome = runProducers(kProducers, kEach, drain);
        std::uint64_t delivered = 0;
        for (const auto& indices : outcome.received) {
            delivered += indices.size();
            // Gaps are allowed here, because dropped records leave them. The strict comparison
            // still catches a repeated or reordered index.
            for (std::size_t i = 1; i < indices.size(); ++i)
                EXPECT_LT(indices[i - 1], indices[i]) << "one producer's entries keep their order, each once";
        }
        EXPECT_EQ(delivered + outcome.dropped, static_cast<std::uint64_t>(kProducers * kEach));
        if (!drain) {
            EXPECT_EQ(delivered, LogRing::kCapacity);
        }
    }
}

}  // namespace
