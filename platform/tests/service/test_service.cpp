// The service that the service-control tests install: test_service <record folder> <mode>.
// Its entry writes its arguments to "arguments.txt" (one a line, UTF-8) and a line "run <current
// folder>" to "runs.txt" in the record folder, then reports running. Modes:
//   run       runs until a stop or shutdown control, then reports stopped
//   crash     ends with code 3 right after reporting running, never reporting stopped
//   linger    as run, but its process ends 1 s after it reported stopped (a slow exit)
//   dispatch  (at a console) prints the dispatcher's answer (exit codes past 255 do not reach Linux)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "platform/service_control.h"
#include "platform/text.h"

namespace {

namespace state = platform::service_state;
namespace accept = platform::service_accept;
namespace ctl = platform::service_control;

std::filesystem::path gRecord;
std::string gMode;
platform::ManualResetEvent gStop;
platform::ServiceStatusReporter gReporter;
platform::ServiceStatus gStatus;
std::uint32_t gCheckPoint = 1;
std::mutex gStatusLock;  // the entry's thread and the dispatcher's both report

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void report(std::uint32_t currentState, std::uint32_t accepted) {
    std::lock_guard lock(gStatusLock);
    gStatus.currentState = currentState;
    gStatus.controlsAccepted = accepted;
    const bool settled = currentState == state::kRunning || currentState == state::kStopped;
    gStatus.checkPoint = settled ? 0 : gCheckPoint++;
    gReporter.report(gStatus);
}

std::uint32_t handle(std::uint32_t control, std::uint32_t) {
    switch (control) {
        case ctl::kStop:
        case ctl::kShutdown:
            report(state::kStopPending, accept::kStop | accept::kShutdown);
            gStop.set();
            return 0;
        case ctl::kInterrogate: {
            std::lock_guard lock(gStatusLock);
            gReporter.report(gStatus);
            return 0;
        }
        default:
            return 120;  // ERROR_CALL_NOT_IMPLEMENTED
    }
}

void serviceMain(const std::vector<std::u16string>& arguments) {
    auto reporter = platform::ServiceStatusReporter::registerControlHandler(arguments.at(0), handle);
    if (!reporter) return;
    gReporter = reporter.value;
    report(state::kStartPending, 0);
    {
        std::ofstream out(gRecord / "arguments.txt", std::ios::binary | std::ios::trunc);
        for (const auto& argument : arguments)
            out << platform::utf16ToUtf8(argument) << "\n";
    }
    {
        std::ofstream runs(gRecord / "runs.txt", std::ios::binary | std::ios::app);
        const std::u8string folder = std::filesystem::current_path().u8string();
        runs << "run " << std::string(folder.begin(), folder.end()) << "\n";
    }
    report(state::kRunning, accept::kStop | accept::kShutdown);
    if (gMode == "crash") std::_Exit(3);
    gStop.wait();
    report(state::kStopped, accept::kStop | accept::kShutdown);
}

int run(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3) return 2;
    gRecord = pathOf(arguments[1]);
    gMode = arguments[2];
    const std::uint32_t answer = platform::runServiceDispatcher(serviceMain);
    if (gMode == "dispatch") {
        std::printf("%u\n", static_cast<unsigned>(answer));
        return 0;
    }
    if (gMode == "linger") std::this_thread::sleep_for(std::chrono::seconds(1));
    return answer == 0 ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::wstring_view wide(argv[i]);
        arguments.push_back(platform::utf16ToUtf8(std::u16string(wide.begin(), wide.end())));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
