// ctest-labels: concurrency
#include "platform/console.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/recording_console.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

using platform::ConsoleAttributes;
using platform::ConsoleControl;
using platform::testing::RecordingConsole;

// Both ends of a pipe as C streams: the console writes into one, the test reads the other.
class Pipe {
  public:
    Pipe() {
        int fds[2] = {-1, -1};
#ifdef _WIN32
        const int made = ::_pipe(fds, 65536, _O_BINARY);
#else
        const int made = ::pipe(fds);
#endif
        EXPECT_EQ(made, 0);
        read_ = ::fdopen(fds[0], "rb");
        write_ = ::fdopen(fds[1], "wb");
    }
    ~Pipe() {
        closeWriter();
        if (read_ != nullptr) std::fclose(read_);
    }
    std::FILE* writer() const {
        return write_;
    }
    void closeWriter() {
        if (write_ != nullptr) std::fclose(write_);
        write_ = nullptr;
    }
    // Everything written, once the writer is closed.
    std::string drain() {
        closeWriter();
        std::string out;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, read_)) > 0;)
            out.append(buffer, n);
        return out;
    }

  private:
    std::FILE* read_ = nullptr;
    std::FILE* write_ = nullptr;
};

TEST(Console, AttributesSurroundTheTextOnlyOnAConsole) {
    RecordingConsole console(true, 0x1E);
    EXPECT_TRUE(platform::writeWithAttributes(console, 0x1C, "line\n"));
    EXPECT_EQ(console.calls(), (std::vector{RecordingConsole::set(0x1C), RecordingConsole::text("line\n"),
                                            RecordingConsole::set(0x1E)}));

    RecordingConsole redirected(false);
    EXPECT_EQ(redirected.savedAttributes(), 0);
    EXPECT_TRUE(platform::writeWithAttributes(redirected, 0x1C, "line\n"));
    EXPECT_EQ(redirected.calls(), std::vector{RecordingConsole::text("line\n")});
}

TEST(Console, APipeGetsTheTextWithoutEscapes) {
    Pipe pipe;
    auto console = platform::openConsole(pipe.writer());
    EXPECT_FALSE(console->isConsole());
    EXPECT_EQ(console->savedAttributes(), 0);
    EXPECT_FALSE(console->setAttributes(0x4F));
    EXPECT_TRUE(platform::writeWithAttributes(*console, 0x0C, "r\xC3\xA9sum\xC3\xA9\n"));
    EXPECT_TRUE(console->write("second\n"));
    console.reset();
    EXPECT_EQ(pipe.drain(), "r\xC3\xA9sum\xC3\xA9\nsecond\n");
}

#ifndef _WIN32
// A terminal takes each attribute word as the escape sequence of its colours; a half equal to the
// saved light grey on black is the terminal's own default colour.
TEST(Console, ATerminalGetsEscapeSequencesForTheAttributes) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::FILE* terminal = std::fopen(::ptsname(master), "w");
    ASSERT_NE(terminal, nullptr);
    struct Case {
        ConsoleAttributes attributes;
        const char* sequence;
    };
    const Case cases[] = {
        {0x07, "\x1b[0m"},        // the saved attributes: the terminal's defaults
        {0x4F, "\x1b[0;97;41m"},  // bright white on red
        {0x0C, "\x1b[0;91m"},     // bright red
        {0x06, "\x1b[0;33m"},     // yellow without intensity
        {0x0B, "\x1b[0;96m"},     // bright cyan
        {0x0D, "\x1b[0;95m"},     // bright magenta
        {0x03, "\x1b[0;36m"},     // cyan
        {0x05, "\x1b[0;35m"},     // magenta
        {0x09, "\x1b[0;94m"},     // bright blue
        {0x08, "\x1b[0;90m"},     // dark grey
        {0x00, "\x1b[0;30m"},     // black on the default background
        {0xF7, "\x1b[0;107m"},    // default text on bright white
        {0x1E, "\x1b[0;93;44m"},  // bright yellow on blue
    };
    {
        auto console = platform::openConsole(terminal);
        EXPECT_TRUE(console->isConsole());
        EXPECT_EQ(console->savedAttributes(), 0x07);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.attributes);
            ASSERT_TRUE(console->setAttributes(c.attributes));
            char buffer[64] = {};
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.sequence);
        }
    }
    std::fclose(terminal);
    ::close(master);
}
#else
TEST(Console, ATerminalGetsEscapeSequencesForTheAttributes) {
    GTEST_SKIP() << "a Windows console keeps attributes in its screen buffer, with no text to read back; "
                    "the tests run with their standard streams redirected";
}
#endif

// Records the control events the handler receives and on which thread.
class ControlRecorder {
  public:
    bool handle(ConsoleControl control) {
        std::lock_guard lock(mutex_);
        events_.push_back(control);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        return true;
    }
    // Waits until `count` events have arrived (a safety bound keeps a lost event from hanging the run).
    std::vector<ConsoleControl> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ConsoleControl> events_;
    std::vector<std::thread::id> threads_;
};

// Raises the system's own event for a control: a signal to the process on Linux. False where the
// system has no such event to raise.
bool raiseSystemEvent(ConsoleControl control) {
#ifdef _WIN32
    (void)control;
    return false;
#else
    switch (control) {
        case ConsoleControl::kInterrupt:
            return ::kill(::getpid(), SIGINT) == 0;
        case ConsoleControl::kBreak:
            return ::kill(::getpid(), SIGQUIT) == 0;
        case ConsoleControl::kClose:
            return ::kill(::getpid(), SIGHUP) == 0;
        case ConsoleControl::kShutdown:
            return ::kill(::getpid(), SIGTERM) == 0;
        case ConsoleControl::kLogoff:
            return false;
    }
    return false;
#endif
}

TEST(ConsoleControl, EventsReachTheHandlerOnTheControlThread) {
    platform::startConsoleControl();
    ControlRecorder recorder;
    platform::setConsoleControlHandler([&](ConsoleControl c) { return recorder.handle(c); });
    const ConsoleControl controls[] = {ConsoleControl::kInterrupt, ConsoleControl::kBreak,
                                       ConsoleControl::kClose, ConsoleControl::kShutdown,
                                       ConsoleControl::kLogoff};
    std::vector<ConsoleControl> expected;
    for (auto control : controls) {
        // A signal where the system has one, else the hook.
        if (!raiseSystemEvent(control)) platform::raiseConsoleControl(control);
        expected.push_back(control);
        ASSERT_EQ(recorder.waitFor(expected.size()), expected);
    }
    for (const auto& id : recorder.threads())
        EXPECT_NE(id, std::this_thread::get_id());
    platform::setConsoleControlHandler(nullptr);
#ifdef _WIN32
    std::printf(
        "Wine and a redirected test have no console to send Ctrl+C to: the events were raised by the hook\n");
#endif
}

TEST(ConsoleControlDeathTest, AnUnhandledEventEndsTheProcessAsTheSystemWould) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto unhandled = [] {
        platform::startConsoleControl();
        platform::setConsoleControlHandler([](ConsoleControl) { return false; });
        if (!raiseSystemEvent(ConsoleControl::kShutdown))
            platform::raiseConsoleControl(ConsoleControl::kShutdown);
        std::mutex never;
        std::condition_variable forever;
        std::unique_lock lock(never);
        forever.wait(lock, [] { return false; });
    };
#ifdef _WIN32
    EXPECT_EXIT(unhandled(), ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
#else
    EXPECT_EXIT(unhandled(), ::testing::KilledBySignal(SIGTERM), "");
#endif
}

}  // namespace
