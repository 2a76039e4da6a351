#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "poll_waker.h"

namespace platform {

namespace {

namespace attr = console_attribute;

// A terminal cannot be asked for its colours: its defaults stand for Windows' usual light grey on black.
constexpr ConsoleAttributes kTerminalDefault =
    attr::kForegroundBlue | attr::kForegroundGreen | attr::kForegroundRed;

// Windows numbers its colour bits blue, green, red; the terminal's colour index counts red, green, blue.
int terminalColour(unsigned windowsBits) {
    return static_cast<int>(((windowsBits & 1u) << 2) | (windowsBits & 2u) | ((windowsBits & 4u) >> 2));
}

// The escape sequence for an attribute word. A half equal to the terminal default's becomes the
// terminal's own default colour, so that setting the saved attributes again restores the terminal.
std::string selectGraphicRendition(ConsoleAttributes attributes) {
    const unsigned foreground = attributes & attr::kForegroundMask;
    const unsigned background = (attributes & attr::kBackgroundMask) >> 4;
    std::string sequence = "\x1b[0";
    if (foreground != (kTerminalDefault & attr::kForegroundMask)) {
        const int base = (foreground & 8u) != 0 ? 90 : 30;
        sequence += ";" + std::to_string(base + terminalColour(foreground));
    }
    if (background != (kTerminalDefault & attr::kBackgroundMask) >> 4) {
        const int base = (background & 8u) != 0 ? 100 : 40;
        sequence += ";" + std::to_string(base + terminalColour(background));
    }
    return sequence + "m";
}

class StreamConsole final : public IConsole {
  public:
    explicit StreamConsole(std::FILE* stream) : stream_(stream), terminal_(::isatty(::fileno(stream)) == 1) {}

    bool isConsole() const noexcept override { return terminal_; }
    ConsoleAttributes savedAttributes() const noexcept override { return terminal_ ? kTerminalDefault : 0; }

    bool setAttributes(ConsoleAttributes attributes) noexcept override {
        if (!terminal_) return false;
        try {
            return put(selectGraphicRendition(attributes));
        } catch (...) {
            return false;
        }
    }

    bool write(std::string_view utf8) noexcept override { return put(utf8); }

  private:
    bool put(std::string_view text) noexcept {
        const bool whole = std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
        return std::fflush(stream_) == 0 && whole;
    }

    std::FILE* stream_;
    const bool terminal_;
};

// The signals that stand for the console's control events, in the order of their events.
struct SignalControl {
    int signal;
    ConsoleControl control;
};
constexpr std::array kSignalControls{
    SignalControl{SIGINT, ConsoleControl::kInterrupt},
    SignalControl{SIGQUIT, ConsoleControl::kBreak},
    SignalControl{SIGHUP, ConsoleControl::kClose},
    SignalControl{SIGTERM, ConsoleControl::kShutdown},
};

sigset_t controlSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& s : kSignalControls)
        sigaddset(&set, s.signal);
    return set;
}

// A child made by fork starts from the default mask again, as a process the system starts would;
// otherwise every program it executes would ignore Ctrl+C and termination.
void unblockInChild() {
    const sigset_t set = controlSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

class ControlThread {
  public:
    ControlThread() {
        const sigset_t set = controlSignals();
        if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
            throw std::system_error(e, std::generic_category(), "pthread_sigmask");
        signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        if (signals_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
        pthread_atfork(nullptr, nullptr, unblockInChild);
        // Lives until the process ends: a signal may come at any time, also during exit.
        std::thread([this] { run(); }).detach();
    }

    void setHandler(ConsoleControlHandler handler) {
        auto next = handler ? std::make_shared<const ConsoleControlHandler>(std::move(handler)) : nullptr;
        std::lock_guard lock(mutex_);
        handler_ = std::move(next);
    }

    void raise(ConsoleControl control) {
        {
            std::lock_guard lock(mutex_);
            raised_.push_back(control);
        }
        waker_.wake();
    }

  private:
    void run() {
        std::vector<char> ready;
        const int fds[] = {signals_};
        for (;;) {
            waker_.impl().waitReadable(fds, ready);
            if (ready[0] != 0) takeSignal();
            for (;;) {
                ConsoleControl control{};
                {
                    std::lock_guard lock(mutex_);
                    if (raised_.empty()) break;
                    control = raised_.front();
                    raised_.pop_front();
                }
                dispatch(control);
            }
        }
    }

    void takeSignal() {
        signalfd_siginfo info{};
        if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
        for (const auto& s : kSignalControls)
            if (static_cast<int>(info.ssi_signo) == s.signal) dispatch(s.control);
    }

    void dispatch(ConsoleControl control) {
        std::shared_ptr<const ConsoleControlHandler> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler && (*handler)(control)) return;
        endAsTheSystemWould(control);
    }

    // The default action of the event's signal (logoff has none: it ends as shutdown does), taken
    // on this thread, which alone lets the signal through.
    [[noreturn]] static void endAsTheSystemWould(ConsoleControl control) {
        int signal = SIGTERM;
        for (const auto& s : kSignalControls)
            if (s.control == control) signal = s.signal;
        std::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
        std::_Exit(128 + signal);  // only when the signal's default does not end the process
    }

    int signals_ = -1;
    Waker waker_;
    std::mutex mutex_;
    std::shared_ptr<const ConsoleControlHandler> handler_;
    std::deque<ConsoleControl> raised_;
};

ControlThread& controlThread() {
    // Never destroyed: the thread reads it until the process ends.
    static ControlThread* const thread = new ControlThread();
    return *thread;
}

}  // namespace

std::unique_ptr<IConsole> openConsole(std::FILE* stream, NarrowEncoding) {
    return std::make_unique<StreamConsole>(stream);
}

void startConsoleControl() {
    controlThread();
}

void setConsoleControlHandler(ConsoleControlHandler handler) {
    controlThread().setHandler(std::move(handler));
}

void raiseConsoleControl(ConsoleControl control) {
    controlThread().raise(control);
}

}  // namespace platform
