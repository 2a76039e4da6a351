// ctest-labels: concurrency
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "platform/testing/start_gate.h"
#include "platform/text.h"
#include "platform/wine.h"

namespace {

namespace fs = std::filesystem;

// The records of one source, in the order they were reported.
std::vector<platform::EventRecord> recordsOf(const std::u16string& source) {
    // A log that cannot be read gives an empty list, just like a log without matching records, so
    // callers have to check the count.
    std::vector<platform::EventRecord> mine;
    if (auto all = platform::readApplicationLog())
        for (auto& record : *all)
            if (record.source == source) mine.push_back(std::move(record));
    return mine;
}

// The Linux log lives below a system root of the test's own.
class EventLog : public testing::Test {
  protected:
    // Has to stay above setting_, which takes its text: members are built in this order and
    // destroyed in reverse, so the setting ends before the folder does.
    platform::testing::TestFolder root_{"event-log"};
    platform::testing::ScopedSetting setting_{std::string(platform::systemRootSetting), root_.text()};
    // Unique per process, so that the records of parallel runs on one Windows log stay apart.
    const std::u16string source_ =
        u"VELDOR.NX.test." + platform::utf8ToUtf16(std::to_string(platform::currentProcessId()));

    // An empty result is excused only under Wine. Elsewhere it goes on to the count check and
    // fails there.
    static bool cannotReadBack(const std::vector<platform::EventRecord>& found) {
        return found.empty() && platform::runsUnderWine();
    }
    static constexpr const char* kWineReason =
        "Wine keeps no event log to read back (ReadEventLogW answers no records)";
};

TEST_F(EventLog, ReportedEventsReadBack) {
    struct Case {
        platform::EventType type;
        std::uint16_t category;
        std::uint32_t eventId;
        std::vector<std::u16string> strings;
    };
    // Quotes, backslashes and a line feed would break a format of one JSON record a line if they
    // were written unescaped. The fourth case has no strings at all, which must read back as an
    // empty list.
    const std::vector<Case> cases = {
        {platform::EventType::kError, 2, 0, {u"[MAIN] Cannot open set event"}},
        {platform::EventType::kWarning, 3, 0, {u"quotes \" and \\ and a\nline feed"}},
        {platform::EventType::kInformation, 6, 0, {u"\u00e9v\u00e9nement \u2603"}},
        {platform::EventType::kInformation, 0, 1000, {}},
        {platform::EventType::kWarning, 9, 7, {u"first", u"second"}},
    };
    auto source = platform::EventSource::open(source_);
    ASSERT_TRUE(source);
    // The second of slack on both sides allows for logs that keep whole seconds. An event reported
    // at 10.7 may be stored as 10, which is earlier than the moment the test began but later than
    // 9.7.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    for (const auto& c : cases) {
        // The views point into the case's own strings, which outlive the call.
        std::vector<std::u16string_view> views(c.strings.begin(), c.strings.end());
        EXPECT_EQ(source->report(c.type, c.category, c.eventId, views), 0u);
    }
    const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);

    const auto found = recordsOf(source_);
    if (cannotReadBack(found)) GTEST_SKIP() << kWineReason;
    // Equal counts are required before the loop, since found is indexed by the position of the
    // case. That also relies on records coming back in the order they were reported.
    ASSERT_EQ(found.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(found[i].log, "Application");
        EXPECT_EQ(found[i].type, cases[i].type) << i;
        EXPECT_EQ(found[i].category, cases[i].category) << i;
        EXPECT_EQ(found[i].eventId, cases[i].eventId) << i;
        EXPECT_EQ(found[i].strings, cases[i].strings) << i;
        EXPECT_GE(found[i].time, before);
        EXPECT_LE(found[i].time, after);
    }
}

TEST_F(EventLog, RefusesAnEmptySourceName) {
    // Starts at zero so that the check below proves that open filled it in.
    std::uint32_t error = 0;
    EXPECT_EQ(platform::EventSource::open(u"", &error), nullptr);
    EXPECT_EQ(error, 87u);
}

TEST_F(EventLog, ConcurrentReportsStayWholeRecords) {
    // Long records, so that a write split in two would let another writer's record in between.
    constexpr int kThreads = 4, kEach = 100;
    // Each thread puts its number in front of this text and also reports it as the category.
    // Thread 2, for example, writes category 2 with a string of "2" and 6000 letters, so the
    // reader can rebuild what each record should hold.
    const std::u16string text(6000, u'x');
    platform::testing::StartGate gate(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A source each, as separate processes would have.
            auto source = platform::EventSource::open(source_);
            // The source is opened before the gate, so the time that takes does not spread out the
            // reports meant to collide.
            gate.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const std::u16string own = platform::utf8ToUtf16(std::to_string(t)) + text;
                const std::u16string_view strings[] = {own};
                source->report(platform::EventType::kInformation, static_cast<std::uint16_t>(t), 0, strings);
            }
        });
    for (auto& thread : threads)
        thread.join();
    const auto found = recordsOf(source_);
    if (cannotReadBack(found)) GTEST_SKIP() << kWineReason;
    // Four threads with 100 reports each must give 400 records; a smaller number means that some
    // were lost or damaged beyond reading.
    ASSERT_EQ(found.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& record : found) {
        ASSERT_EQ(record.strings.size(), 1u);
        // The expected text comes from the record's own category, so a record that joins one
        // thread's category with another's string fails here.
        EXPECT_EQ(record.strings[0], platform::utf8ToUtf16(std::to_string(record.category)) + text);
    }
}

#ifndef _WIN32
TEST_F(EventLog, LinuxKeepsOneJsonRecordALineBelowTheSystemRoot) {
    // A fixed source name is enough here because the log lies in this test's own folder, which no
    // other run shares.
    auto source = platform::EventSource::open(u"VELDOR.NX.drv");
    const std::u16string_view strings[] = {u"[MAIN] started"};
    ASSERT_EQ(source->report(platform::EventType::kWarning, 3, 0, strings), 0u);
    const fs::path file = root_.path() / "eventlog" / "Application.jsonl";
    // A torn line (a writer that died half way) is left out; the records around it are read.
    std::ofstream(file, std::ios::app) << "{\"time\":\"2024-01-01T00:00";
    // The line feed ends the torn line. Without it the next record would continue that line and be
    // lost with it. Each temporary stream closes at the end of its statement, so the bytes are in
    // the file before the next report.
    std::ofstream(file, std::ios::app) << "\n";
    ASSERT_EQ(source->report(platform::EventType::kError, 2, 0, strings), 0u);

    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    // These texts have no space after the colon, so they also fix the compact form of the JSON.
    EXPECT_NE(first.find("\"log\":\"Application\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"source\":\"VELDOR.NX.drv\""), std::string::npos) << first;
    const auto found = recordsOf(u"VELDOR.NX.drv");
    // The file now has three lines, and only the two whole ones may come back.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].type, platform::EventType::kWarning);
    EXPECT_EQ(found[1].type, platform::EventType::kError);
}
#endif

}  // namespace
