// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/host_log.h"
#include "platform/testing/start_gate.h"

namespace {

// Receives the flushed records and judges them. Each message holds a writer number and a running
// number and is therefore unique, so a failed insert means that a record was delivered twice.
class Collector final : public logcore::IAppender {
  public:
    void write(const logcore::Record& record) override {
        const std::string message(record.message);
        // Read on the delivering thread, so the ring must switch to the writer's name around each
        // delivery. For "[w2] " (5 characters) the check takes 2 characters from position 1, "w2",
        // and compares them with the start of "w2 17".
        const std::string context(api::ThreadInstanceName());
        std::lock_guard<std::mutex> guard(mutex_);
        // The writer's name travels with its record: "[wN] " belongs to messages "wN ...".
        if (context.size() < 4 ||
            message.compare(0, context.size() - 3, context.substr(1, context.size() - 3)) != 0)
            ++misattributed_;
        if (!messages_.insert(message).second) ++duplicates_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_.size();
    }
    // The counters are read without the lock, so ask for them only after the writing and flushing
    // threads are joined.
    int duplicates() const { return duplicates_; }
    int misattributed() const { return misattributed_; }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> messages_;
    int duplicates_ = 0;
    int misattributed_ = 0;
};

logcore::Record MakeRecord(const std::string& message) {
    logcore::Record record;
    record.severity = logcore::kError;
    record.file = __FILE__;
    record.function = "writer";
    record.message = message;
    return record;
}

// The name is set before the gate, so that all writers start together and contend for the ring
// from their first record.
void Writer(api::AsyncAppender& ring, int writer, int count, platform::testing::StartGate& start) {
    const std::string name = "[w" + std::to_string(writer) + "] ";
    api::SetThreadInstanceName(name.c_str());
    start.arrive_and_wait();
    for (int i = 0; i < count; ++i)
        ring.write(MakeRecord("w" + std::to_string(writer) + " " + std::to_string(i)));
}

TEST(LogRingConcurrency, WritersFillTheRingExactlyWithoutLoss) {
    api::AsyncAppender ring;
    ring.Setup();
    constexpr int kWriters = 4;
    platform::testing::StartGate start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back(Writer, std::ref(ring), w,
                             static_cast<int>(api::AsyncAppender::kCapacity / kWriters), std::ref(start));
    for (auto& t : writers)
        t.join();
    // One record more than fits: the ring must drop this one and keep the old ones. If it replaced
    // an old one the size would still match, but this thread has no writer's name, so
    // misattributed() would show it.
    ring.write(MakeRecord("w9 over capacity"));

    auto collector = std::make_shared<Collector>();
    logcore::Logger target(0, 10);
    target.setAppenders({collector});
    ring.Flush(target);
    EXPECT_EQ(collector->size(), api::AsyncAppender::kCapacity);
    EXPECT_EQ(collector->duplicates(), 0);
    EXPECT_EQ(collector->misattributed(), 0);
}

TEST(LogRingConcurrency, WritersAndFlushersDeliverEachRecordOnce) {
    api::AsyncAppender ring;
    ring.Setup();
    auto collector = std::make_shared<Collector>();
    logcore::Logger target(0, 10);
    target.setAppenders({collector});

    constexpr int kWriters = 4;
    constexpr int kFlushers = 2;
    constexpr int kPerWriter = 20000;
    platform::testing::StartGate start(kWriters + kFlushers);
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            Writer(ring, w, kPerWriter, start);
            writing.fetch_sub(1);
        });
    for (int f = 0; f < kFlushers; ++f)
        threads.emplace_back([&] {
            // A name of its own exposes a missing switch: records delivered under "[flusher] "
            // match no writer and are counted.
            api::SetThreadInstanceName("[flusher] ");
            start.arrive_and_wait();
            while (writing.load() > 0)
                ring.Flush(target);
            // Records may have been added between the last pass and the moment the count reached
            // 0, so one more flush follows the loop.
            ring.Flush(target);
        });
    for (auto& t : threads)
        t.join();
    ring.Flush(target);
    EXPECT_EQ(collector->duplicates(), 0);
    EXPECT_EQ(collector->misattributed(), 0);
    // The ring drops records while it is full, so the total depends on timing: anything from 1 to
    // 4 * 20000 = 80000 is right.
    EXPECT_GT(collector->size(), 0u);
    EXPECT_LE(collector->size(), static_cast<std::size_t>(kWriters * kPerWriter));
}

// Plain (unsynchronised) state: the appender's mutex must serialise the calls into the host.
int g_inside = 0;
int g_overlaps = 0;
std::atomic<int> g_delivered{0};
void SerialCallback(std::int32_t, const char*) {
    // A call that enters while another is still inside finds 1 instead of 0 and counts an overlap.
    if (g_inside++ != 0) ++g_overlaps;
    g_delivered.fetch_add(1);
    --g_inside;
}

TEST(HostLoggingConcurrency, SeverityChangesWhileRecordsFlow) {
    api::SetLogSeverity(4);
    api::SetLoggerCallbackBody(&SerialCallback);
    std::atomic<bool> stop{false};
    platform::testing::StartGate start(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            api::SetThreadInstanceName(i == 0 ? "[a] " : "[b] ");
            start.arrive_and_wait();
            while (!stop.load()) {
                api::Log(api::kMainLogger, logcore::kError, "main error");
                api::Log(api::kAudioLogger, logcore::kVerb, "audio verbose");
            }
        });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        while (!stop.load())
            api::FlushLogRing();
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        // Switches between letting everything through and dropping even errors while the other
        // three threads run, then stops them. Round 1999 is odd, so the level ends at 1.
        for (int round = 0; round < 2000; ++round)
            api::SetLogSeverity(round % 2 == 0 ? 10 : 1);
        stop.store(true);
    });
    for (auto& t : threads)
        t.join();
    // Delivers what is left before the counter is reset below; otherwise old records would be
    // counted with the new ones.
    api::FlushLogRing();
    EXPECT_EQ(g_overlaps, 0);

    // Once the maximum is set, records above it are dropped by both loggers.
    api::SetLogSeverity(2);
    // Of the three records that follow, only the error passes the maximum of 2, hence the expected
    // count of 1.
    g_delivered.store(0);
    api::Log(api::kMainLogger, logcore::kVerb, "dropped");
    api::Log(api::kAudioLogger, logcore::kVerb, "dropped");
    api::Log(api::kAudioLogger, logcore::kError, "kept");
    api::FlushLogRing();
    EXPECT_EQ(g_delivered.load(), 1);
    // Callback and level outlive the test, so both are put back for whatever runs next.
    api::SetLoggerCallbackBody(nullptr);
    api::SetLogSeverity(4);
}

}  // namespace
