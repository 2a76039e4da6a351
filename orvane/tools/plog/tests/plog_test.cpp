// ctest-labels: concurrency
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "platform/testing/recording_console.h"
#include "plog/bridge.h"
#include "plog/color_console_appender.h"
#include "plog/formatters.h"
#include "plog/plog.h"
#include "plog/severity.h"
#include "plog/thread_log_name.h"

namespace {

using platform::testing::RecordingConsole;
using plog::Program;

// 2025-03-07 08:05:03 UTC; the fake clock's local time is one hour ahead.
constexpr std::int64_t kSeconds = 1741334703;
constexpr std::int32_t kLocalOffsetMinutes = 60;

logcore::Record recordOf(int severity, std::string_view message, std::int32_t microseconds = 42000) {
    logcore::Record r;
    r.time = {kSeconds, microseconds};
    r.severity = severity;
    r.message = message;
    return r;
}

// Names the calling thread for the scope.
struct ThreadName {
    explicit ThreadName(std::string name) { plog::SetThreadLogName(std::move(name)); }
    // Resets the name to empty rather than to the one before, so nesting two of these on a thread
    // would leave the outer scope unnamed.
    ~ThreadName() { plog::SetThreadLogName({}); }
};

TEST(Severity, NamesOnTheScaleAndNoneOffIt) {
    // Covers the whole scale plus one step past each end: -1, 0 and 11 have no name of their own
    // and share NONE.
    const std::pair<int, const char*> cases[] = {
        {-1, "NONE"}, {0, "NONE"},  {1, "FATAL"}, {2, "ERROR"}, {3, "WARN"},   {4, "INFO"},  {5, "VERB"},
        {6, "VERB2"}, {7, "VERB3"}, {8, "VERB4"}, {9, "VERB5"}, {10, "DEBUG"}, {11, "NONE"},
    };
    for (const auto& [severity, name] : cases)
        EXPECT_EQ(plog::severityName(severity), name) << severity;
}

// Microseconds are cut to milliseconds, not rounded: 1999 prints as .001 and 999999 as .999, so
// the fraction never carries into the seconds. Names are padded to five characters, which puts
// each message in the same column. The hour reads 09 because the fake clock adds 60 minutes to
// 08:05:03 UTC.
TEST(TxtFormatter, LocalTimeToTheMillisecondPaddedNameAndMessage) {
    platform::testing::FakeClock clock(0, kLocalOffsetMinutes);
    struct Case {
        Program program;
        int severity;
        std::int32_t microseconds;
        const char* threadName;
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {Program::kManager, 3, 42000, "", "m", "2025-03-07 09:05:03.042 WARN  m\n"},
        {Program::kManager, 4, 1999, "", "m", "2025-03-07 09:05:03.001 INFO  m\n"},
        {Program::kManager, 6, 999999, "", "m", "2025-03-07 09:05:03.999 VERB2 m\n"},
        {Program::kManager, 10, 0, "", "m", "2025-03-07 09:05:03.000 DEBUG m\n"},
        {Program::kManager, 0, 0, "", "m", "2025-03-07 09:05:03.000 NONE  m\n"},
        {Program::kManager, 11, 0, "", "m", "2025-03-07 09:05:03.000 NONE  m\n"},
        {Program::kManager, -1, 0, "", "m", "2025-03-07 09:05:03.000 NONE  m\n"},
        // Only the service names the formatting thread, and not before a message in brackets.
        {Program::kManager, 4, 0, "MAIN", "m", "2025-03-07 09:05:03.000 INFO  m\n"},
        {Program::kService, 4, 0, "MAIN", "m", "2025-03-07 09:05:03.000 INFO  [MAIN] m\n"},
        {Program::kService, 4, 0, "MAIN", "[dev] m", "2025-03-07 09:05:03.000 INFO  [dev] m\n"},
        {Program::kService, 4, 0, "", "m", "2025-03-07 09:05:03.000 INFO  m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The name has to be in place while the line is formatted, and the scope ends with each
        // case so that it cannot leak into the next. An empty name counts as no name.
        ThreadName name(c.threadName);
        EXPECT_EQ(
            plog::TxtFormatter(c.program, clock).format(recordOf(c.severity, c.message, c.microseconds)),
            c.line);
    }
}

// Unlike the service's full format, a bracket at the start of the message does not suppress the
// thread name here, and the output carries neither time nor severity.
TEST(MessageOnlyFormatter, ThreadNameEvenBeforeABracket) {
    EXPECT_EQ(plog::MessageOnlyFormatter().format(recordOf(3, "[dev] m")), "[dev] m\n");
    ThreadName name("MAIN");
    EXPECT_EQ(plog::MessageOnlyFormatter().format(recordOf(3, "[dev] m")), "[MAIN] [dev] m\n");
    EXPECT_EQ(plog::MessageOnlyFormatter().format(recordOf(0, "m")), "[MAIN] m\n");
}

// In a console attribute the low four bits are the text colour and the next four the background.
// With 0x1E saved, ERROR keeps background 1 and takes text colour C, giving 0x1C, while FATAL
// replaces both and gives 0x4F. The two programs differ only for WARN and DEBUG. Severities off
// the scale, and 0, yield no attributes at all.
TEST(ColorConsoleAppender, ColourTablesOnTheSavedBackground) {
    struct Case {
        int severity;
        std::optional<platform::ConsoleAttributes> manager;
        std::optional<platform::ConsoleAttributes> service;
    };
    // Saved: bright yellow on blue; the blue background stays for every severity but FATAL.
    const Case cases[] = {
        {1, 0x4F, 0x4F}, {2, 0x1C, 0x1C}, {3, 0x16, 0x1E}, {4, 0x1F, 0x1F}, {5, 0x1B, 0x1B},
        {6, 0x1D, 0x1D}, {7, 0x13, 0x13}, {8, 0x15, 0x15}, {9, 0x19, 0x19}, {10, 0x18, 0x17},
        {0, {}, {}},     {11, {}, {}},    {-1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(plog::lineAttributes(c.severity, 0x1E, Program::kManager), c.manager);
        EXPECT_EQ(plog::lineAttributes(c.severity, 0x1E, Program::kService), c.service);
    }
}

TEST(ColorConsoleAppender, EachLineInItsColourThenTheSavedAttributes) {
    platform::testing::FakeClock clock(0, kLocalOffsetMinutes);
    auto console = std::make_shared<RecordingConsole>(true, 0x17);
    plog::ColorConsoleAppender appender(Program::kManager, console, clock);
    // VERB3 has text colour 3, so on the saved 0x17 it sets 0x13, writes, then puts 0x17 back. The
    // two lines after it have no colour and must produce a single write each, without a needless
    // restore.
    appender.write(recordOf(7, "cyan"));
    appender.write(recordOf(0, "plain"));
    appender.write(recordOf(11, "plain"));
    EXPECT_EQ(console->calls(), (std::vector{
                                    RecordingConsole::set(0x13),
                                    RecordingConsole::text("2025-03-07 09:05:03.042 VERB3 cyan\n"),
                                    RecordingConsole::set(0x17),
                                    RecordingConsole::text("2025-03-07 09:05:03.042 NONE  plain\n"),
                                    RecordingConsole::text("2025-03-07 09:05:03.042 NONE  plain\n"),
                                }));

    // A redirected stream never sees an attribute change.
    auto redirected = std::make_shared<RecordingConsole>(false);
    plog::ColorConsoleAppender plain(Program::kService, redirected, clock);
    for (int severity = 0; severity <= 11; ++severity)
        plain.write(recordOf(severity, "x"));
    for (const auto& call : redirected->calls())
        EXPECT_EQ(call.kind, RecordingConsole::Call::Kind::kWrite);
    // Severities 0 to 11 make twelve lines, and with no attribute calls among them that is also
    // the number of calls.
    EXPECT_EQ(redirected->calls().size(), 12u);
}

TEST(ColorConsoleAppender, LinesFromSeveralThreadsNeverInterleave) {
    auto console = std::make_shared<RecordingConsole>(true, 0x07);
    // No fake clock is passed, so the time stamps are not predictable and the checks below look
    // only at what follows them.
    plog::ColorConsoleAppender appender(Program::kManager, console);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string message = "thread " + std::to_string(t);
            // The severity stays within 1 to 10, so each line has a colour and makes exactly three
            // calls. Adding t shifts the threads against each other: at i = 0 they use 1, 2, 3 and
            // 4, so a colour taken from another thread's line is likely to show.
            for (int i = 0; i < kLines; ++i)
                appender.write(recordOf(1 + (t + i) % 10, message));
        });
    for (auto& thread : threads)
        thread.join();
    const auto calls = console->calls();
    // Four threads with 200 lines at three calls each make 2400. This must stop the test on
    // failure, because the loop below reads calls in groups of three.
    ASSERT_EQ(calls.size(), 3u * kThreads * kLines);
    for (std::size_t i = 0; i < calls.size(); i += 3) {
        ASSERT_EQ(calls[i].kind, RecordingConsole::Call::Kind::kSetAttributes) << i;
        ASSERT_EQ(calls[i + 1].kind, RecordingConsole::Call::Kind::kWrite) << i;
        ASSERT_EQ(calls[i + 2], RecordingConsole::set(0x07)) << i;
        // The colour set before a line is the one of that line's own severity.
        const std::string name(calls[i + 1].text.substr(24, 5));
        int severity = 1;
        // Finds the severity whose padded name matches the text. The names on the scale have at
        // most five characters, so the unsigned subtraction does not wrap. The search ends at 10,
        // so a name that matches nothing is checked against DEBUG's colour.
        while (severity < 10 && std::string(plog::severityName(severity)) +
                                        std::string(5 - plog::severityName(severity).size(), ' ') !=
                                    name)
            ++severity;
        EXPECT_EQ(calls[i].attributes, plog::lineAttributes(severity, 0x07, Program::kManager))
            << calls[i + 1].text;
    }
}

// What follows the time stamp ("YYYY-MM-DD hh:mm:ss.mmm ") on each line of a program's output.
std::vector<std::string> lineTails(const std::string& output) {
    std::vector<std::string> tails;
    std::istringstream lines(output);
    // A line of 24 characters or fewer has nothing after the stamp. It is returned whole behind a
    // marker, so stray output makes the comparison fail with readable text instead of throwing
    // from substr.
    for (std::string line; std::getline(lines, line);)
        tails.push_back(line.size() > 24 ? line.substr(24) : "(short) " + line);
    return tails;
}

class FrontEndDeathTest : public ::testing::Test {
  protected:
    // In this style the child process starts the test binary afresh instead of continuing from a
    // fork, which matters in a program whose tests also start threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FrontEndDeathTest, FatalEndsTheProcessWithOneWrittenOrNot) {
    // The matcher receives what the child wrote to stderr, so this checks the stream as well as
    // the text and the exit code.
    EXPECT_EXIT(
        {
            plog::Init(4);
            plog::Fatal("boom %d", 7);
        },
        ::testing::ExitedWithCode(1), ::testing::ResultOf(lineTails, ::testing::ElementsAre("FATAL boom 7")));
    // Before Init nothing is written, and the process still ends.
    EXPECT_EXIT(plog::Fatal("unseen"), ::testing::ExitedWithCode(1), ::testing::IsEmpty());
}

TEST_F(FrontEndDeathTest, SeverityRulesOfTheFrontEnd) {
    auto atInfo = [] {
        // Dropped because nothing is set up yet; the same severity 0 is written once Init has run.
        plog::Level(0, "before init");
        EXPECT_EQ(plog_getseverity(), 0);
        plog::Init(4);
        plog::Level(0, "none %s", "written");
        plog::Level(4, "info r\xC3\xA9sum\xC3\xA9 %d%%", 100);
        plog::Level(5, "verb filtered");
        plog::Verbose("verbose filtered");
        plog::Level(3, "%s", "a library's 100% text");
        static const char cut[] = "cut\0rest";
        // The length passed is 8 and spans the embedded NUL, yet the expected line ends at "cut".
        plog_any(2, cut, sizeof cut - 1);
        // The byte 0xFF is not valid UTF-8 and comes out as the replacement character U+FFFD,
        // three bytes long.
        plog_any(2, "bad \xFF byte", 10);
        // The exit code carries the current severity out of the child, where the parent compares
        // it with 4.
        std::exit(plog_getseverity());
    };
    EXPECT_EXIT(
        atInfo(), ::testing::ExitedWithCode(4),
        ::testing::ResultOf(
            lineTails, ::testing::ElementsAre("NONE  none written", "INFO  info r\xC3\xA9sum\xC3\xA9 100%",
                                              "WARN  a library's 100% text", "ERROR cut",
                                              "ERROR bad \xEF\xBF\xBD byte")));
    // Even with the level at 10, DEBUG lines are dropped through both entry points, while VERB and
    // VERB5 pass.
    auto atDebug = [] {
        plog::Init(10);
        plog::Level(10, "debug dropped");
        plog_any(10, "debug dropped", 13);
        plog::Verbose("verb");
        plog::Verbose5("verb5 %s", "x");
        std::exit(0);
    };
    EXPECT_EXIT(atDebug(), ::testing::ExitedWithCode(0),
                ::testing::ResultOf(lineTails, ::testing::ElementsAre("VERB  verb", "VERB5 verb5 x")));
}

TEST_F(FrontEndDeathTest, LinesFromSeveralThreadsArriveWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    static constexpr const char* kTail = " with a tail long enough to be written in pieces";
    auto logFromThreads = [] {
        plog::Init(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // The number is padded to three digits and the thread number has one, so each
                // intact line has the same length.
                for (int i = 0; i < kLines; ++i)
                    plog::Level(4, "thread %d line %03d%s", t, i, kTail);
            });
        for (auto& thread : threads)
            thread.join();
        std::exit(0);
    };
    // The order of lines between threads is free, so only the count and shape are checked. A lost
    // or split line changes the count from 400, and a mixed one breaks the length, start or end.
    auto whole = [](const std::vector<std::string>& tails) {
        if (tails.size() != kThreads * kLines) return false;
        for (const auto& tail : tails)
            if (tail.size() !=
                    std::string_view("INFO  thread 0 line 000").size() + std::string_view(kTail).size() ||
                !tail.starts_with("INFO  thread ") || !tail.ends_with(kTail))
                return false;
        return true;
    };
    EXPECT_EXIT(logFromThreads(), ::testing::ExitedWithCode(0),
                ::testing::ResultOf(lineTails, ::testing::Truly(whole)));
}

}  // namespace
