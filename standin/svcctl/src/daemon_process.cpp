/*
 * Runs the daemon program as a child for as long as one object lives. start() hands out the owner
 * only once the child's output holds the ready line, and the destructor requests the end and waits
 * for it.
 */
#include "svcctl/daemon_process.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace svcctl {

std::unique_ptr<DaemonProcess> DaemonProcess::start(const std::string& program, std::string& reason) {
    platform::ChildOptions options;
    options.captureOutput = true;
    std::uint32_t error = 0;
    std::optional<platform::ChildProcess> child = platform::ChildProcess::start(program, {}, options, &error);
    if (!child) {
        reason = program + " could not be started (error " + std::to_string(error) + ")";
        return nullptr;
    }
    std::string seen;
    // Output comes in arbitrary parts, so the search covers all text so far: "rea" followed by
    // "dy\n" still matches.
    while (seen.find("ready\n") == std::string::npos) {
        auto part = child->readOutput();
        if (!part) {
            reason = program + " ended before it was ready";
            return nullptr;
        }
        seen += *part;
    }
    return std::make_unique<DaemonProcess>(program, std::move(*child));
}

DaemonProcess::DaemonProcess(std::string program, platform::ChildProcess child)
    : program_(std::move(program)), child_(std::move(child)) {}

DaemonProcess::~DaemonProcess() {
    platform::runProgram(program_, std::vector<std::string>{"--stop"});
    child_.wait();
}

}  // namespace svcctl
