/*
 * Starts the real test child program and compares what comes back over its output, exit code and
 * message channel with what was asked of it. The RunProgram tests use the one-call form, which
 * starts, collects and waits, while the ChildProcess tests hold a live child and step through
 * reading, writing, terminating and waiting. The child's first argument picks its behaviour, so
 * each test is a pairing of a mode with the options under test. Tests with a live child put a
 * guard on it before the first assertion, so that an early return cannot leave it running.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_support.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::listed;
using platform::testing::testChildPath;

// Builds the arguments for the child's echo mode, where the exit code comes before the words to
// print. For example, echo(3, {"x"}) gives "echo", "3", "x"; the child then prints "1:x" with a
// newline and ends with code 3.
std::vector<std::string> echo(int exitCode, const std::vector<std::string>& words) {
    std::vector<std::string> arguments{"echo", std::to_string(exitCode)};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return arguments;
}

TEST(RunProgram, EachArgumentArrivesAsItWasGiven) {
    // Words that a command line mangles unless each is quoted by the C runtime's rules, and
    // words that a shell would act on.
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {"two words", "three more words"},
        {""},
        {"", "after an empty one", ""},
        {"say \"hi\""},
        {"\""},
        {"trailing backslash\\"},
        {"trailing backslashes \\\\"},
        {"back\\slash", "\\\\server\\share\\"},
        {"a\\\"b", "a\\\\\"b c"},
        {"tab\there", "line\nfeed"},
        {"\xC3\xBCn\xC3\xAF c\xC3\xB6"
         "de"},
        {"$HOME", "`id`", "; exit 9", "a && b", "|", "%PATH%", "*"},
    };
    for (const bool hidden : {true, false})
        for (const auto& words : cases) {
            platform::ChildOptions options;
            options.captureOutput = true;
            options.hideWindow = hidden;
            const auto run = platform::runProgram(testChildPath(), echo(0, words), options);
            ASSERT_EQ(run.error, 0u);
            // The length before each word exposes wrong splits: "two words" as one argument prints
            // "9:two words", but split it would print "3:two" and "5:words". An empty argument
            // still shows, as "0:", so a dropped one is noticed too.
            EXPECT_EQ(run.output, listed(words)) << listed(words);
            EXPECT_EQ(run.exitCode, 0u);
        }
}

TEST(RunProgram, ReturnsTheExitCode) {
    // On Linux an exit status keeps only its low eight bits, so 255 is the largest code that both
    // systems hand back unchanged.
    for (const int code : {0, 1, 42, 255}) {
        platform::ChildOptions options;
        options.captureOutput = true;
        const auto run = platform::runProgram(testChildPath(), echo(code, {"x"}), options);
        ASSERT_EQ(run.error, 0u);
        EXPECT_EQ(run.exitCode, static_cast<std::uint32_t>(code));
        EXPECT_EQ(run.output, "1:x\n");
    }
}

TEST(RunProgram, OutputNotCapturedStaysWithTheCaller) {
    // Options are left at their defaults here: the child still prints its line, but the result's
    // output stays empty while the exit code is reported as usual.
    const auto run = platform::runProgram(testChildPath(), echo(3, {"to the caller's output"}));
    ASSERT_EQ(run.error, 0u);
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_EQ(run.output, "");
}

TEST(RunProgram, StartsInTheWorkingFolderWithARelativePathFromTheCallers) {
    platform::testing::TestFolder folder("run-folder");
    // The program's path is relative to this process's folder, not to the child's.
    const fs::path relative = fs::path(".") / fs::relative(platform::testing::pathOf(testChildPath()));
    // The leading "." keeps a separator in the path, so it cannot pass for a bare name to be
    // looked up in PATH.
    const std::u8string program = relative.u8string();
    platform::ChildOptions options;
    options.captureOutput = true;
    options.workingFolder = folder.text();
    const auto run = platform::runProgram(std::string(program.begin(), program.end()),
                                          std::vector<std::string>{"cwd"}, options);
    ASSERT_EQ(run.error, 0u);
    ASSERT_FALSE(run.output.empty());
    const std::string shown = run.output.substr(0, run.output.find('\n'));
    // Compares the folders themselves, not their spelling, because the child may report a path
    // with symbolic links resolved.
    EXPECT_TRUE(fs::equivalent(platform::testing::pathOf(shown), folder.path())) << shown;
}

TEST(RunProgram, ReportsWhyAProgramCannotStart) {
    platform::testing::TestFolder folder("run-failures");
    struct Case {
        std::string program;
        std::string workingFolder;
        std::uint32_t error;
    };
    // The expected numbers are the same on every platform. The second case uses a program that
    // does exist, so only the working folder can be the reason for the failure.
    const std::vector<Case> cases = {
        {folder.text("missing-program.exe"), "", 2},
        {testChildPath(), folder.text("missing-folder"), 267},
        {"", "", 87},
    };
    for (const auto& c : cases) {
        platform::ChildOptions options;
        options.captureOutput = true;
        options.workingFolder = c.workingFolder;
        EXPECT_EQ(platform::runProgram(c.program, std::vector<std::string>{"cwd"}, options).error, c.error)
            << c.program;
    }
}

TEST(ChildProcess, TerminateEndsARunningProgram) {
    platform::testing::TestFolder folder("run-terminate");
    // Both variables must be set before the start, since the child gets its environment then.
    // Locals are destroyed in reverse order, so the child is ended first, then the settings are
    // restored and the folder is removed last.
    platform::testing::ScopedSetting tmp("TMPDIR", folder.text());
    platform::testing::ScopedSetting tmpWindows("TMP", folder.text());
    platform::ChildOptions options;
    options.captureOutput = true;
    auto child = platform::ChildProcess::start(testChildPath(),
                                               std::vector<std::string>{"lock", "terminate-test"}, options);
    // Refers to the optional itself, so it has to be declared after it; if the start failed, the
    // guard finds it empty and does nothing.
    platform::testing::EndsChild ends(child);
    ASSERT_TRUE(child);
    EXPECT_NE(child->id(), 0u);
    // Once "taken" has arrived the child stays waiting and would not end by itself, so the exit
    // code below can come only from terminate.
    ASSERT_EQ(platform::testing::readUntil(*child, "\n"), "taken\n");
    child->terminate(7);
#ifdef _WIN32
    EXPECT_EQ(child->wait(), 7u);
#else
    // A process killed by a signal has no exit code of its own, so the 7 is lost here and the
    // result is 128 + 9 = 137.
    EXPECT_EQ(child->wait(), 128u + 9u);  // SIGKILL
#endif
    // All the output was consumed above, so the next read meets the end of the stream.
    EXPECT_EQ(child->readOutput(), std::nullopt);
}

TEST(ChildProcess, ChannelCarriesMessagesBothWaysUntilTheChildEnds) {
#ifdef _WIN32
    GTEST_SKIP() << "the message channel is offered on Linux only";
#else
    platform::ChildOptions options;
    options.channel = true;
    auto child = platform::ChildProcess::start(testChildPath(), std::vector<std::string>{"channel"}, options);
    platform::testing::EndsChild ends(child);
    ASSERT_TRUE(child);
    platform::ChannelWaker waker;

    // A wake given before the wait is kept for it; a quiet channel times out.
    waker.wake();
    EXPECT_EQ(child->readChannel(waker, std::chrono::milliseconds(0)).status,
              platform::ChannelRead::Status::kWoken);
    // The first read used up the single wake, so this one finds neither a wake nor data.
    EXPECT_EQ(child->readChannel(waker, std::chrono::milliseconds(0)).status,
              platform::ChannelRead::Status::kTimedOut);

    // Larger than a pipe holds.
    const std::string big(200000, 'x');
    // Two messages go out in one write, and the child splits them at the NULs. Its answers may
    // come in one read or several, hence the loop up to 18 bytes, nine for each answer.
    ASSERT_TRUE(child->writeChannel(std::string("one") + '\0' + "two" + '\0'));
    std::string received;
    const std::string wanted = std::string("echo:one") + '\0' + "echo:two" + '\0';
    while (received.size() < wanted.size()) {
        auto read = child->readChannel(waker, std::chrono::seconds(30));
        ASSERT_EQ(read.status, platform::ChannelRead::Status::kData);
        received += read.data;
    }
    EXPECT_EQ(received, wanted);
    // Arrives in parts, which the reader puts together.
    ASSERT_TRUE(child->writeChannel(big + '\0'));
    std::string echoed;
    // The 6 is the five bytes of "echo:" plus the closing NUL, which makes 200006 bytes in all.
    while (echoed.size() < big.size() + 6) {
        auto read = child->readChannel(waker, std::chrono::seconds(30));
        ASSERT_EQ(read.status, platform::ChannelRead::Status::kData);
        echoed += read.data;
    }
    EXPECT_EQ(echoed, "echo:" + big + '\0');

    // The child ends: the channel reads closed and writing fails without a signal ending us.
    ASSERT_TRUE(child->writeChannel(std::string("end") + '\0'));
    platform::ChannelRead read;
    // Skips data still on its way, so that the status left in read is the one that ended the loop.
    while ((read = child->readChannel(waker, std::chrono::seconds(30))).status ==
           platform::ChannelRead::Status::kData) {
    }
    EXPECT_EQ(read.status, platform::ChannelRead::Status::kClosed);
    EXPECT_EQ(child->wait(), 0u);
    EXPECT_FALSE(child->writeChannel(std::string("late") + '\0'));
#endif
}

TEST(ChildProcess, WithoutAChannelItReadsClosedAndRefusesWrites) {
    platform::ChildOptions options;
    options.captureOutput = true;
    auto child = platform::ChildProcess::start(testChildPath(), echo(0, {"x"}), options);
    platform::testing::EndsChild ends(child);
    ASSERT_TRUE(child);
    platform::ChannelWaker waker;
    // Without a channel the answer is closed at once, not a timeout, even though the wait is zero.
    EXPECT_EQ(child->readChannel(waker, std::chrono::milliseconds(0)).status,
              platform::ChannelRead::Status::kClosed);
    EXPECT_FALSE(child->writeChannel("x"));
    // Lets the child finish by itself before the guard goes out of scope.
    child->wait();
}

}  // namespace
