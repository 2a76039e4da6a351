// ctest-labels: concurrency
#include "logcore/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts whole messages per writer; a torn or foreign message shows up as an unknown key.
class CountingAppender : public logcore::IAppender {
  public:
    // A message seen for the first time starts at zero and becomes 1. The lock is needed because
    // several writers call this at once.
    void write(const logcore::Record& r) override {
        std::lock_guard lock(mutex_);
        ++counts_[std::string(r.message)];
    }
    std::map<std::string, int> counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

constexpr int kWriters = 4;
constexpr int kRecordsPerWriter = 2000;

// Serves both as the text a writer logs and as the key its count is looked up by.
std::string messageOf(int writer) {
    return "writer " + std::to_string(writer) + " says hello";
}

// The four writers log 2000 records each at kError. The maximum switches between kDebug and
// kError, which both let kError through, so a missing record could come only from the list
// replacement.
TEST(LoggerConcurrency, WritersSeeEveryRecordWhileTheListAndMaximumChange) {
    logcore::Logger logger(11, logcore::kDebug);
    auto steady = std::make_shared<CountingAppender>();
    logger.addAppender(steady);

    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string text = messageOf(w);
            started.fetch_add(1);
            for (int i = 0; i < kRecordsPerWriter; ++i) {
                logger.write(logcore::kError, __FILE__, __LINE__, __func__, text);
            }
        });
    }

    // Replaces the list over and over while the writers run; `steady` stays first in every list,
    // so it must see every record exactly once.
    std::thread replacer([&] {
        // Holds back the first replacement until all writers have begun, so that the changes fall
        // among their writes.
        while (started.load() < kWriters) {
            std::this_thread::yield();
        }
        int round = 0;
        while (!stop.load()) {
            // Each round builds a list of two, then one of three, and the next round lets go of
            // the extra appenders while writers may still be walking the list that holds them.
            logger.setAppenders({steady, std::make_shared<CountingAppender>()});
            logger.addAppender(std::make_shared<CountingAppender>());
            logger.setMaxSeverity(round++ % 2 == 0 ? logcore::kDebug : logcore::kError);
            (void)logger.appenders();
        }
    });

    for (auto& t : writers) {
        t.join();
    }
    // Set after the writers are joined, so replacements go on for as long as anything is being
    // written.
    stop = true;
    replacer.join();

    const auto counts = steady->counts();
    // A damaged message would add a fifth key.
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kWriters));
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(counts.at(messageOf(w)), kRecordsPerWriter) << w;
    }
}

// The registry keeps instance 33 until the process ends, so no other test in this process may
// create it first.
TEST(LoggerConcurrency, ConcurrentCreationMakesOneLogger) {
    constexpr int kThreads = 8;
    std::vector<logcore::Logger*> seen(kThreads, nullptr);
    // Holds int because the elements of a std::vector<bool> share bytes, and threads that write
    // neighbouring elements would race.
    std::vector<int> createdFlags(kThreads, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Keeps the threads spinning until all have been launched, so that their creations
            // collide.
            while (!go.load()) {
                std::this_thread::yield();
            }
            bool created = false;
            // The threads ask for three different maximums, yet each must get the same logger: the
            // one that takes the creation lock first decides.
            seen[t] = &logcore::createLogger(33, logcore::kInfo + t % 3, &created);
            createdFlags[t] = created ? 1 : 0;
            // Readers of the registry race with the creation on purpose.
            (void)logcore::getLogger(33);
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    int creations = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        creations += createdFlags[t];
    }
    EXPECT_EQ(creations, 1);
}

}  // namespace
