/*
 * Runs a child program to its end, collecting its output before waiting for the exit code; a
 * failed start returns early with the error.
 */
#include "platform/child_process.h"

namespace platform {

ProgramRun runProgram(const std::string& program, std::span<const std::string> arguments,
                      const ChildOptions& options) {
    ProgramRun run;
    auto child = ChildProcess::start(program, arguments, options, &run.error);
    if (!child) return run;
    while (auto part = child->readOutput())
        run.output += *part;
    run.exitCode = child->wait();
    return run;
}

}  // namespace platform
