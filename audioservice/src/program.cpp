/*
 * Turns a command line into one of three outcomes: a device operation, a service operation, or the
 * processing run handed in by the caller. RunCommandLine makes the log appenders and then walks
 * the options one at a time. Help, version and device options end the run as soon as they are met,
 * while log and service options are gathered and acted on after the last one. The stop event, the
 * program name and the restart prompt flag are process-wide, and the console handler ends a run by
 * setting that event.
 */
#include "audioservice/program.h"

#include <array>
#include <atomic>
#include <iostream>
#include <mutex>

#include "audioservice/device_setup.h"
#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "audioservice/win_service.h"
#include "platform/environment.h"
#include "plog/thread_log_name.h"

namespace audioservice {

namespace {

// The letter in the third field is what the switch statements below compare with, so
// --stop-service is handled as K. Only remove-device is marked as taking an argument.
constexpr std::array kLongOptions{
    LongOption{u"help", false, u'h'},
    LongOption{u"version", false, u'V'},
    LongOption{u"verbose", false, u'v'},
    LongOption{u"event-log", false, u'e'},
    LongOption{u"install-driver", false, u'D'},
    LongOption{u"add-device", false, u'a'},
    LongOption{u"remove-device", true, u'r'},
    LongOption{u"reboot-info", false, u'b'},
    LongOption{u"install-service", false, u'I'},
    LongOption{u"uninstall-service", false, u'U'},
    LongOption{u"start-service", false, u'S'},
    LongOption{u"restart-service", false, u'R'},
    LongOption{u"stop-service", false, u'K'},
    LongOption{u"set-service-parameters", false, u'P'},
    LongOption{u"service", false, u'G'},
};

// The table's --service option has no line here. CWinService::Install writes it into the image
// path with which the controller starts the program.
constexpr std::string_view kUsageLines =
    "  -h,--help                   : print this help\n"
    "  -V,--version                : get version\n"
    "  -v,--verbose                : be more verbose\n"
    "  -e,--event-log              : log to Windows'event log\n"
    "  -D,--install-driver         : install driver\n"
    "  -a,--add-device             : add device\n"
    "  -r,--remove-device=ID       : remove device (use 'all' to remove all)\n"
    "  -b,--reboot-info            : if reboot is needed, returns 2 instead of asking user\n"
    "  -I,--install-service        : installs the service\n"
    "  -U,--uninstall-service      : uninstalls the service\n"
    "  -S,--start-service          : starts the service\n"
    "  -R,--restart-service        : restarts the service\n"
    "  -K,--stop-service           : stops the service\n"
    "  -P,--set-service-parameters : set the service parameters\n";

// Cleared by -b and read when a device operation builds its setup. A device option returns at
// once, so -b has an effect in "-b -a" but not in "-a -b".
std::atomic<bool> gRestartPrompt{true};
std::mutex gNameLock;
std::string gProgramName = "VELDOR Virtual Audio Service";

// Letters that are no service operation give kNone, which RunCommandLine reports as an invalid
// parameter.
ServiceOperation OperationOf(int option) {
    switch (option) {
        case u'I':
            return ServiceOperation::kInstall;
        case u'U':
            return ServiceOperation::kUninstall;
        case u'S':
            return ServiceOperation::kStart;
        case u'R':
            return ServiceOperation::kRestart;
        case u'G':
            return ServiceOperation::kRunService;
        case u'K':
            return ServiceOperation::kStop;
        case u'P':
            return ServiceOperation::kSetParameters;
        default:
            return ServiceOperation::kNone;
    }
}

// Logs to the console whatever -e says. The caller passes only D, a or r, so the last return needs
// no test of its own.
int RunDeviceOperation(int option, int level, const std::u16string& argument) {
    SetupMainLogger(level, LogTarget::kConsole);
    const DeviceSetup setup = ProgramDeviceSetup(gRestartPrompt.load());
    if (option == u'D') return InstallVirtualDriver(setup);
    if (option == u'a') return AddVirtualDevice(setup);
    return RemoveVirtualDevice(setup, argument);
}

}  // namespace

std::span<const LongOption> ProgramLongOptions() {
    return kLongOptions;
}

std::string UsageText(std::string_view program) {
    return "Usage: " + std::string(program) + " [options]\n" + std::string(kUsageLines);
}

// The event is built on the first call, and C++ makes that construction thread-safe, so the
// console handler and a waiting thread get the same object.
platform::ManualResetEvent& StopEvent() {
    static platform::ManualResetEvent stop;
    return stop;
}

// Both separators count: a start as C:\bin\svc.exe leaves svc.exe, and a name without a separator
// is kept whole.
void SetProgramName(std::u16string_view startedAs) {
    const std::size_t slash = startedAs.find_last_of(u"/\\");
    const std::u16string_view name =
        slash == std::u16string_view::npos ? startedAs : startedAs.substr(slash + 1);
    std::lock_guard lock(gNameLock);
    gProgramName = ToUtf8(name);
}

// Returns a copy made under the lock, so a later SetProgramName cannot change the text under the
// caller.
std::string ProgramName() {
    std::lock_guard lock(gNameLock);
    return gProgramName;
}

int RunCommandLine(std::span<const std::u16string> arguments, CWinService& service,
                   const ProcessingPath& processing) {
    MakeLogAppenders();
    plog::SetThreadLogName("MAIN");
    // Only the presence of the setting matters, not its value.
    const bool posixlyCorrect = platform::getEnvironment("POSIXLY_CORRECT").has_value();
    COptionParser parser(arguments, kShortOptions, ProgramLongOptions(), ProgramName(), std::cerr,
                         posixlyCorrect);
    // An empty span has no front element, so it is tested first and the usage text then shows no
    // name.
    const std::string program = arguments.empty() ? std::string() : ToUtf8(arguments.front());
    int verboseCount = 0;
    bool eventLog = false;
    ServiceOperation operation = ServiceOperation::kNone;
    for (int option = parser.Next(); option != COptionParser::kEnd; option = parser.Next()) {
        switch (option) {
            case u'v':
                ++verboseCount;
                break;
            case u'e':
                eventLog = true;
                break;
            case u'b':
                gRestartPrompt.store(false);
                break;
            case u'V':
                std::cout << kProgramVersion << std::flush;
                return program_exit::kSuccess;
            case u'h':
                std::cout << UsageText(program) << std::flush;
                return program_exit::kSuccess;
            case u'D':
            case u'a':
            case u'r':
                // Each -v met so far adds one to the level, so "-v -v -D" runs at kInfo + 2, while
                // a -v after the device option is not read.
                return RunDeviceOperation(option, logcore::kInfo + verboseCount, parser.Argument());
            default:
                if (const ServiceOperation chosen = OperationOf(option); chosen != ServiceOperation::kNone) {
                    // The last service option wins: "-I -S" ends with kStart and does not install.
                    operation = chosen;
                    break;
                }
                std::cerr << "Invalid command line parameter " << static_cast<char>(option) << '\n'
                          << UsageText(program) << std::flush;
                return program_exit::kFailure;
        }
    }
    if (operation != ServiceOperation::kNone)
        return RunCommandLineServiceOperation(service, operation, verboseCount, eventLog);
    return processing(ProcessingRequest{logcore::kInfo + verboseCount, eventLog});
}

// Returning true marks the event as handled. Under the service manager a logoff or console close
// must not end the service, which goes on after a user's session, so those two are swallowed;
// other events set the stop event.
bool ConsoleCtrlHandler(platform::ConsoleControl control) {
    const bool sessionEvent =
        control == platform::ConsoleControl::kLogoff || control == platform::ConsoleControl::kClose;
    if (sessionEvent && RunsUnderServiceControlManager()) return true;
    Log(kMainLogger, logcore::kVerb5, "Interrupt Caught, leaving");
    StopEvent().set();
    return true;
}

}  // namespace audioservice
