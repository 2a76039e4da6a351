#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Starting other programs: always from an argument vector, never from a command line that a shell
// would read, so that no argument can turn into a second command. Texts are UTF-8. Failures carry
// Windows error numbers on both systems (2: no such program, 5: access denied, 193: not a program,
// 267: no such working folder, 87: invalid argument; others as the system gives them).
// [any-thread] unless noted.

namespace platform {

struct ChildOptions {
    // Windows: no console window and the program's window hidden (CREATE_NO_WINDOW, SW_HIDE).
    // Linux has no windows to hide: no effect.
    bool hideWindow = false;
    // The child's standard output goes to a pipe that readOutput drains; otherwise it shares the
    // caller's. Standard input and error are always the caller's.
    bool captureOutput = false;
    // The child's current folder; the caller's when empty. A relative program path is taken from
    // the caller's current folder, not from this one, on both systems.
    std::string workingFolder;
    // The child gets a message channel of two pipes besides its standard handles: it reads what
    // writeChannel sends on descriptor 3 and writes what readChannel returns on descriptor 4 (the
    // layout a browser's pipe-driven debugging protocol expects). Linux only: Windows hands such
    // pipes over differently for each program, and start fails there with 50 (not supported).
    bool channel = false;
};

// Ends a readChannel wait early, from any thread; a wake before the wait is kept for it.
// Outlives the children it is used with (one waker serves the successive children of a loop).
class ChannelWaker {
  public:
    struct Impl;

    // Throws std::system_error when the system gives no object to wake with.
    ChannelWaker();
    ~ChannelWaker();
    ChannelWaker(const ChannelWaker&) = delete;
    ChannelWaker& operator=(const ChannelWaker&) = delete;

    void wake() noexcept;  // [any-thread]

    Impl& impl() noexcept { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// What one readChannel wait saw.
struct ChannelRead {
    enum class Status {
        kData,      // `data` holds what the child had written (a part of a message, or several)
        kWoken,     // the waker was woken (the wake is used up)
        kTimedOut,  // the timeout passed
        kClosed,    // the child closed its end (it ended, as a rule), or there is no channel
    };
    Status status = Status::kClosed;
    std::string data;
};

// A started program. Dropping it neither ends nor waits for the program (Linux reaps it on a
// thread of its own, so it leaves no zombie). Movable, not copyable; one thread at a time.
class ChildProcess {
  public:
    struct Impl;

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // Starts `program` with `arguments` (they follow the program's own name). A program named
    // without a folder is looked up as the system does (PATH). Nothing on failure, with the
    // Windows error number in *error.
    static std::optional<ChildProcess> start(const std::string& program,
                                             std::span<const std::string> arguments,
                                             const ChildOptions& options, std::uint32_t* error = nullptr);

    std::uint32_t id() const noexcept;

    // Blocks for the next part of the captured output; nothing once the child (and every process
    // it handed its output to) has closed it, or when output is not captured.
    std::optional<std::string> readOutput();

    // Blocks until the program has ended and returns its exit code (Linux: the code it ended
    // with, or 128 plus the signal that ended it). Further calls return the same code.
    std::uint32_t wait();

    // Ends the program at once with `exitCode` (Linux: SIGKILL, the code reads 128 + 9) and waits
    // for it to end. Nothing happens to a program that has already ended.
    void terminate(std::uint32_t exitCode);

    // [one thread at a time] Writes all of `data` to the child's channel, blocking while its pipe
    // is full. False when there is no channel or the child has closed its end (never a signal).
    bool writeChannel(std::string_view data);

    // [one thread at a time; may run beside writeChannel] Waits until the child has written to its channel,
    // `waker` was woken, or `timeout` has passed, whichever comes first.
    ChannelRead readChannel(ChannelWaker& waker, std::chrono::milliseconds timeout);

  private:
    friend struct ChildProcessAccess;
    explicit ChildProcess(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// Whether the process runs as the system's superuser, as the programs it starts will (Linux:
// effective user id 0, whatever the elevation override of platform/elevation.h says, because a
// child checks the real thing). Windows has no such account: false. [any-thread]
bool runsAsSuperuser() noexcept;

// What runProgram saw.
struct ProgramRun {
    std::uint32_t error = 0;     // 0: the program ran to its end; else why it could not start
    std::uint32_t exitCode = 0;  // valid when error is 0
    std::string output;          // everything it wrote to standard output, when captured
};

// Starts the program, reads its output when captured, and waits for its end (no time limit).
ProgramRun runProgram(const std::string& program, std::span<const std::string> arguments,
                      const ChildOptions& options = {});

}  // namespace platform
