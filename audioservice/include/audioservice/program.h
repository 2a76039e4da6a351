#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "audioservice/option_parser.h"
#include "platform/console.h"
#include "platform/events.h"

// The service program's entry: its command line, the order in which options act, the usage and
// version texts, the exit codes, and the console's interrupt handler of the processing run. The
// same entry parses the stored start arguments when the Service Control Manager runs the service.

namespace audioservice {

class CWinService;

inline constexpr std::string_view kProgramVersion = "1.0.0.13\n";
inline constexpr std::u16string_view kShortOptions = u"hVveDar:bIUSRKPG";
std::span<const LongOption> ProgramLongOptions();

// The usage text; `program` (UTF-8) is the first element of the argument vector.
std::string UsageText(std::string_view program);

// Exit codes of the program.
namespace program_exit {
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kRestartNeeded = 2;
}  // namespace program_exit

// The service operations, by the numbers the options choose.
enum class ServiceOperation : int {
    kNone = 0,
    kInstall = 1,
    kUninstall = 2,
    kStart = 3,
    kRestart = 4,
    kRunService = 5,
    kStop = 6,
    kSetParameters = 7,
};

// The process-wide stop event: set by the console's interrupt handler and by the service's stop
// and shutdown; the processing run ends when it is set. Lives for the process.
platform::ManualResetEvent& StopEvent();

// The process's own name in parser errors: the file name of what the process was started as.
// Set once by the program's main, before any parsing; "VELDOR Virtual Audio Service" until then.
void SetProgramName(std::u16string_view startedAs);
std::string ProgramName();

// What the processing run is asked for: the log level and the log target.
struct ProcessingRequest {
    int level = 4;
    bool eventLog = false;
};

// The processing run: the whole path after the options are read; its result is the exit code.
using ProcessingPath = std::function<int(const ProcessingRequest&)>;

// [entry thread] Reads the options of `arguments` in order and does what they ask: usage, version,
// one device operation, one operation of `service`, or the processing run. Returns the exit code.
// Makes the log appenders on its first call in the process and names the thread "MAIN".
int RunCommandLine(std::span<const std::u16string> arguments, CWinService& service,
                   const ProcessingPath& processing);

// [entry thread] The program's entry as the main function and the service's Run call it: the
// command line with the real processing run over `libraryFile`. The run registers the service's
// trace provider for its length.
int ProgramMain(std::span<const std::u16string> arguments, std::u16string_view libraryFile);

// [entry thread] The processing run: the logger and its flush thread, the library, the trace
// provider and the instance manager, until the stop event is set. 0 when it ran; 1 when the
// library cannot be loaded (FATAL "<file> can not be loaded"), the instance manager cannot be
// built or does not start, or its run fails (FATAL with the reason).
int RunProcessing(const ProcessingRequest& request, std::u16string_view libraryFile);

// [console-control thread] The processing run's interrupt handler: logs "Interrupt Caught,
// leaving" at VERB5, sets the stop event and answers handled. Under the Service Control Manager
// logoff and close are answered handled and do nothing else: only a service sees a logoff, and it
// must outlive every user's session.
bool ConsoleCtrlHandler(platform::ConsoleControl control);

}  // namespace audioservice
