#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Starting other programs: always from an argument vector, never from a command line that a shell
// would read, so that no argument can turn into a second command. Texts are UTF-8. Failures carry
// Windows error numbers on both systems (2: no such program, 5: access denied, 193: not a program,
// 267: no such working folder, 87: invalid argument; others as the system gives them).
// [any-thread] unless noted.

namespace platform
{

struct ChildOptions
{
    // Windows: no console window and the program's window hidden (CREATE_NO_WINDOW, SW_HIDE).
    // Linux has no windows to hide: no effect.
    bool hideWindow = false;
    // The child's standard output goes to a pipe that readOutput drains; otherwise it shares the
    // caller's. Standard input and error are always the caller's.
    bool captureOutput = false;
    // The child's current folder; the caller's when empty. A relative program path is taken from
    // the caller's current folder, not from this one, on both systems.
    std::string workingFolder;
};

// A started program. Dropping it neither ends nor waits for the program (Linux reaps it on a
// thread of its own, so it leaves no zombie). Movable, not copyable; one thread at a time.
class ChildProcess
{
  public:
    struct Impl;

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // Starts `program` with `arguments` (they follow the program's own name). A program named
    // without a folder is looked up as the system does (PATH). Nothing on failure, with the
    // Windows error number in *error.
    static std::optional<ChildProcess> start(const std::string& program, std::span<const std::string> arguments,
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

  private:
    friend struct ChildProcessAccess;
    explicit ChildProcess(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// What runProgram saw.
struct ProgramRun
{
    std::uint32_t error = 0;     // 0: the program ran to its end; else why it could not start
    std::uint32_t exitCode = 0;  // valid when error is 0
    std::string output;          // everything it wrote to standard output, when captured
};

// Starts the program, reads its output when captured, and waits for its end (no time limit).
ProgramRun runProgram(const std::string& program, std::span<const std::string> arguments,
                      const ChildOptions& options = {});

}  // namespace platform
