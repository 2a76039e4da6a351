// ctest-labels: concurrency
#include "audioservice/service_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audioservice/buffered_log.h"
#include "logcore/logger.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/recording_console.h"
#include "platform/testing/start_gate.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "platform/wine.h"
#include "plog/color_console_appender.h"
#include "plog/thread_log_name.h"

namespace {

namespace fs = std::filesystem;
using audioservice::kBufferedLogger;
using audioservice::kMainLogger;
using audioservice::LogTarget;
using platform::testing::RecordingConsole;

// 2025-03-07 08:05:03.042 UTC; the log clock's local time zone is one hour ahead.
constexpr platform::UnixMicros kNow = 1741334703042917;
constexpr std::int32_t kLocalOffsetMinutes = 60;
// kNow moved by the offset: 08:05:03.042917 plus 60 minutes prints as 09:05:03.042, with the last
// 917 microseconds cut off, not rounded up to .043. The closing blank is part of the stamp, so
// expected lines append the severity directly.
constexpr const char* kStamp = "2025-03-07 09:05:03.042 ";

// Names the calling thread for the scope.
struct ThreadName {
    explicit ThreadName(std::string name) { plog::SetThreadLogName(std::move(name)); }
    // Clears the name instead of restoring an earlier one, so a nested scope would leave the outer
    // one nameless.
    ~ThreadName() { plog::SetThreadLogName({}); }
};

// The main logger at INFO on a recording console (not a terminal: texts only), stamped by a fake
// clock that also gives the formatter its time zone.
class ServiceLog : public testing::Test {
  protected:
    void SetUp() override {
        audioservice::InstallLogClock(&clock_);
        // The pair holds the console appender first and the event-log appender second.
        audioservice::ReplaceLogAppenders(
            {std::make_shared<plog::ColorConsoleAppender>(plog::Program::kService, console_, clock_),
             nullptr});
        audioservice::SetupMainLogger(logcore::kInfo, LogTarget::kConsole);
    }
    void TearDown() override {
        // The logging set up here is process-wide and refers to clock_ and console_, which die
        // with the fixture, so both are released here. The empty pair brings back the appenders
        // the entry makes itself.
        audioservice::ReplaceLogAppenders({});
        audioservice::InstallLogClock(nullptr);
    }

    // Every line written since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        const auto calls = console_->calls();
        for (std::size_t i = seen_; i < calls.size(); ++i)
            lines.push_back(calls[i].text);
        // Moves the mark past what was just returned, so a second call without new output gives an
        // empty list. Tests rely on this to check one case at a time.
        seen_ = calls.size();
        return lines;
    }

    platform::testing::FakeClock clock_{kNow, kLocalOffsetMinutes};
    std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>(false);
    // How many console calls earlier take() calls have already handed out.
    std::size_t seen_ = 0;
};

TEST_F(ServiceLog, MainLoggerLinesCarryTheLoggingThreadsName) {
    struct Case {
        std::string thread;
        int severity;
        std::string message;
        std::optional<std::string> line;  // after the time stamp; none: not written at INFO
    };
    // A message that already opens with a bracket gets no second name, and an empty thread name
    // leaves out the brackets altogether. Severity kNone is written at any level, while kVerb lies
    // above the INFO level of the fixture and must leave no line.
    const std::vector<Case> cases = {
        {"MAIN", logcore::kInfo, "Service started", "INFO  [MAIN] Service started\n"},
        {"MAIN", logcore::kWarn, "[rx] already named", "WARN  [rx] already named\n"},
        {"MAIN", logcore::kFatal, "stop", "FATAL [MAIN] stop\n"},
        {"", logcore::kError, "no name", "ERROR no name\n"},
        {"rx", logcore::kNone, "whatever the level", "NONE  [rx] whatever the level\n"},
        {"MAIN", logcore::kVerb, "above the level", std::nullopt},
    };
    for (const auto& c : cases) {
        // The name belongs to the thread that logs, so each case gets a thread of its own. Joining
        // it before take() guarantees that the line, if there is one, has been written.
        std::thread([&] {
            ThreadName name(c.thread);
            audioservice::Log(kMainLogger, c.severity, c.message);
        }).join();
        const auto lines = take();
        if (c.line)
            EXPECT_EQ(lines, std::vector<std::string>{kStamp + *c.line}) << c.message;
        else
            EXPECT_TRUE(lines.empty()) << c.message;
    }
}

TEST_F(ServiceLog, LibraryRecordsOfSeverityZeroToNineOnly) {
    struct Case {
        int level;
        audioservice::LogSeverity severity;
        std::string text;
        std::optional<std::string> line;
    };
    // Two separate filters are at work. Severity 9 at level 8 fails the level; severity 10 at
    // level 10 would pass it, yet is dropped because only 0 to 9 are accepted, as are -1 and 11.
    // Text that is not valid UTF-8 is repaired: the byte FF becomes the three bytes of U+FFFD.
    const std::vector<Case> cases = {
        {4, 2, "library error", "ERROR library error\n"},
        {1, 0, "always", "NONE  always\n"},
        {9, 9, "verbose five", "VERB5 verbose five\n"},
        {8, 9, "above the level", std::nullopt},
        {10, 10, "library debug", std::nullopt},
        {10, -1, "below the scale", std::nullopt},
        {10, 11, "above the scale", std::nullopt},
        {4, 3, "bad \xFF byte", "WARN  bad \xEF\xBF\xBD byte\n"},
    };
    for (const auto& c : cases) {
        audioservice::SetupMainLogger(c.level, LogTarget::kConsole);
        audioservice::OnLibraryLog(c.severity, c.text);
        const auto lines = take();
        if (c.line)
            EXPECT_EQ(lines, std::vector<std::string>{kStamp + *c.line}) << c.text;
        else
            EXPECT_TRUE(lines.empty()) << c.text;
    }
    // The library's update thread bears its instance's name; the line is made on that thread.
    std::thread([] {
        ThreadName name("Speaker 1");
        // The last case left the level at 4, so a record of severity 4 only just passes. Raising
        // the severity here or reordering the cases would change the result.
        audioservice::OnLibraryLog(4, "ready");
    }).join();
    EXPECT_EQ(take(), std::vector<std::string>{std::string(kStamp) + "INFO  [Speaker 1] ready\n"});
}

TEST(EventLogType, ErrorWarningOrInformation) {
    // Only 1 and 2 are errors and 3 a warning. Severity 0 is numerically the lowest but counts as
    // information, so a plain "at most 2 is an error" comparison would be wrong.
    const std::pair<int, platform::EventType> cases[] = {
        {0, platform::EventType::kInformation}, {1, platform::EventType::kError},
        {2, platform::EventType::kError},       {3, platform::EventType::kWarning},
        {4, platform::EventType::kInformation}, {9, platform::EventType::kInformation},
        {10, platform::EventType::kInformation}};
    for (const auto& [severity, type] : cases)
        EXPECT_EQ(audioservice::EventLogType(severity), type) << severity;
}

// The event log below a system root of the test's own (Linux); Windows writes the machine's log,
// under a source of the test's own.
class ServiceEventLog : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder; a leftover folder of the same name is emptied first.
        root_ = fs::temp_directory_path() / ("svclog-" + std::to_string(platform::currentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        savedRoot_ = platform::getEnvironment(platform::systemRootSetting);
        // The setting is switched before the appenders are replaced, so that an event source
        // opened afterwards lands below the test's root.
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(root_));
#ifdef _WIN32
        // The machine's log also holds other programs' records, so a source name with the process
        // id lets records() pick out those of this run.
        source_ = u"VELDOR.NX.test." + platform::utf8ToUtf16(std::to_string(platform::currentProcessId()));
        audioservice::ReplaceLogAppenders({nullptr, std::make_shared<audioservice::EventLogAppender>(
                                                        platform::EventSource::open(source_))});
#else
        // The appenders the entry makes, with the service's own source.
        audioservice::ReplaceLogAppenders({});
#endif
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the appenders go first, then the setting, and the folder last,
        // once nothing should write there. The error code keeps a failed removal from throwing out
        // of the teardown.
        audioservice::ReplaceLogAppenders({});
        platform::setEnvironment(platform::systemRootSetting, savedRoot_);
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // A log that cannot be read gives an empty list, just like a log without matching records;
    // callers cannot tell the two apart.
    std::vector<platform::EventRecord> records() const {
        std::vector<platform::EventRecord> mine;
        if (auto all = platform::readApplicationLog())
            for (auto& record : *all)
                if (record.source == source_) mine.push_back(std::move(record));
        return mine;
    }

    fs::path root_;
    // Stays empty if the setting did not exist before, so that TearDown can tell this from an
    // empty value.
    std::optional<std::string> savedRoot_;
    std::u16string source_{audioservice::kEventSourceName};
};

TEST_F(ServiceEventLog, RecordsReadBackWithTypeCategoryAndNamedText) {
    audioservice::SetupMainLogger(logcore::kVerb, LogTarget::kEventLog);
    struct Case {
        int severity;
        std::string message;
        platform::EventType type;
        std::u16string text;
    };
    // Unlike the console, the event log puts the thread's name in front even of a message that has
    // its own bracket, and the text keeps its line end. The accented text checks the conversion
    // from UTF-8 to UTF-16.
    const std::vector<Case> cases = {
        {logcore::kWarn, "device lost", platform::EventType::kWarning, u"[MAIN] device lost\n"},
        {logcore::kError, "[rx] prefixed anyway", platform::EventType::kError,
         u"[MAIN] [rx] prefixed anyway\n"},
        {logcore::kFatal, "fatal", platform::EventType::kError, u"[MAIN] fatal\n"},
        {logcore::kInfo, "\xC3\xA9t\xC3\xA9", platform::EventType::kInformation, u"[MAIN] \u00e9t\u00e9\n"},
        {logcore::kVerb, "verbose", platform::EventType::kInformation, u"[MAIN] verbose\n"},
        {logcore::kNone, "none", platform::EventType::kInformation, u"[MAIN] none\n"},
    };
    {
        ThreadName name("MAIN");
        for (const auto& c : cases)
            audioservice::Log(kMainLogger, c.severity, c.message);
        // One record above the level, absent from the table: if it got through, the size check
        // below would fail.
        audioservice::Log(kMainLogger, logcore::kVerb2, "above the level");
    }
    const auto found = records();
    if (found.empty() && platform::runsUnderWine())
        GTEST_SKIP() << "Wine keeps no event log to read back (ReadEventLogW answers no records)";
    ASSERT_EQ(found.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(found[i].type, cases[i].type) << i;
        // The category carries the logger's severity number, which keeps apart what the type
        // merges, such as kFatal and kError. The event id stays 0.
        EXPECT_EQ(found[i].category, cases[i].severity) << i;
        EXPECT_EQ(found[i].eventId, 0u) << i;
        EXPECT_EQ(found[i].strings, std::vector<std::u16string>{cases[i].text}) << i;
    }
}

// The buffered logger, set up by the first flush-thread start of the process.
using BufferedLog = ServiceLog;

TEST_F(BufferedLog, NothingIsQueuedBeforeTheFirstStart) {
    // The buffered logger lasts for the whole process once made, so its absence can only be tested
    // before any other test has set it up.
    if (logcore::getLogger(kBufferedLogger) != nullptr)
        GTEST_SKIP() << "an earlier test of this process made the buffered logger";
    // With no buffered logger yet, the record is lost, not held back: the ring is still empty
    // after the setup below.
    audioservice::Log(kBufferedLogger, logcore::kError, "too early");
    audioservice::SetupBufferedLogger();
    EXPECT_EQ(audioservice::FlushLogRing(), 0u);
    EXPECT_TRUE(take().empty());
}

TEST_F(BufferedLog, LinesKeepTheirTimeAndLoseTheThreadName) {
    audioservice::LogFlushThread flusher;
    audioservice::StartLogFlushThread(flusher, 10);
    ASSERT_NE(logcore::getLogger(kBufferedLogger), nullptr);
    // No level was given for the buffered logger; it takes over the INFO that SetUp gave the main
    // logger, which is why the kVerb record below is missing from the output.
    EXPECT_EQ(logcore::getLogger(kBufferedLogger)->maxSeverity(), logcore::kInfo) << "the main logger's";
    std::thread([] {
        ThreadName name("rx");
        audioservice::Log(kBufferedLogger, logcore::kInfo, "queued");
        audioservice::Log(kBufferedLogger, logcore::kVerb, "above the level");
        audioservice::Log(kBufferedLogger, logcore::kNone, "always");
        SERVICE_LOG_BUFFERED(logcore::kWarn, "buffer %d late by %s", 7, "2 ms");
        // Longer than a ring slot's message field, so the text is cut: the expected line has
        // exactly kBufferedLogTexts.message characters. The test needs that size to stay at or
        // below 400.
        SERVICE_LOG_BUFFERED(logcore::kError, "%s", std::string(400, 'x').c_str());
    }).join();
    clock_.advance(std::chrono::seconds(5));  // the replay does not restamp
    // Stopping writes out what is still queued before it returns, so the four lines can be
    // compared at once without waiting.
    audioservice::StopLogFlushThread(flusher);
    EXPECT_FALSE(flusher.Running());
    const std::string stamp = kStamp;
    EXPECT_EQ(take(), (std::vector<std::string>{
                          stamp + "INFO  queued\n",
                          stamp + "NONE  always\n",
                          stamp + "WARN  buffer 7 late by 2 ms\n",
                          stamp + "ERROR " + std::string(audioservice::kBufferedLogTexts.message, 'x') + "\n",
                      }));
}

TEST_F(BufferedLog, ProducersAtOnceEachGetASlot) {
    audioservice::LogFlushThread flusher;
    audioservice::StartLogFlushThread(flusher, 10);
    constexpr int kProducers = 4;
    constexpr int kEach = 200;  // all of them fit in the ring, however late the flush
    // Holds the producers until all four have arrived, so that they really compete for slots
    // instead of running one after another.
    platform::testing::StartGate start(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i)
                SERVICE_LOG_BUFFERED(logcore::kInfo, "%d %d", p, i);
        });
    for (auto& producer : producers)
        producer.join();
    audioservice::StopLogFlushThread(flusher);
    const auto lines = take();
    // Producer and index make each text unique, for example "2 17". An equal set size therefore
    // rules out a record written twice, and the count of 4 * 200 = 800 rules out a lost or
    // overwritten one.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST_F(BufferedLog, DropsAreReportedAtMostOnceASecond) {
    audioservice::SetupBufferedLogger();
    // Never started as a thread: the test calls FlushOnce() itself, so nothing empties the ring
    // between passes and the drop counts are exact. The fake clock decides when a second has
    // passed.
    audioservice::LogFlushThread flusher(clock_);
    // The counter runs for the whole process, so only its growth is compared.
    const std::uint64_t before = audioservice::DroppedLogRecords();
    // Takes all new lines but returns only the warnings, which discards the filler records of the
    // pass.
    auto warnings = [&] {
        std::vector<std::string> found;
        for (const auto& line : take())
            if (line.find("WARN") != std::string::npos) found.push_back(line);
        return found;
    };
    auto warning = [](int count) {
        return std::vector<std::string>{kStamp + ("WARN  " + std::to_string(count)) +
                                        " log records dropped: the log ring was full\n"};
    };
    constexpr int kLap = static_cast<int>(logcore::LogRing::kCapacity);
    struct Step {
        int logged;                         // records queued before the pass
        std::chrono::milliseconds advance;  // steady time moved before the pass
        std::vector<std::string> warnings;
    };
    using std::chrono::milliseconds;
    // The first 5 drops are reported at once. The next 3 come 999 ms later and are held until the
    // following pass completes the second. The quiet pass after 5000 ms reports nothing, but it
    // lets the single drop after it be reported immediately. The last 2 wait through 500 + 500 ms.
    const std::vector<Step> steps = {
        {kLap + 5, milliseconds(0), warning(5)}, {kLap + 3, milliseconds(999), {}},
        {0, milliseconds(1), warning(3)},        {0, milliseconds(5000), {}},
        {kLap + 1, milliseconds(0), warning(1)}, {kLap + 2, milliseconds(500), {}},
        {0, milliseconds(500), warning(2)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int r = 0; r < steps[i].logged; ++r)
            audioservice::Log(kBufferedLogger, logcore::kInfo, "filler");
        clock_.advance(steps[i].advance);
        // Puts only the calendar time back, so that warnings always bear kStamp, while the steady
        // time that the one-second limit measures keeps what was added.
        clock_.setUnix(kNow);
        // Counts records taken from the ring, at most its capacity; neither the dropped ones nor
        // the warning line are included. Each pass empties the ring, so the next step starts from
        // zero.
        EXPECT_EQ(flusher.FlushOnce(), static_cast<std::size_t>(std::min(steps[i].logged, kLap))) << i;
        EXPECT_EQ(warnings(), steps[i].warnings) << i;
    }
    // 5 + 3 + 1 + 2 from the steps above: the total counts drops as they happen, whether or not
    // they were reported yet.
    EXPECT_EQ(audioservice::DroppedLogRecords() - before, 11u);
}

}  // namespace
