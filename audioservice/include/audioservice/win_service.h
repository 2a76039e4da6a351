#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audioservice/program.h"
#include "platform/events.h"
#include "platform/registry.h"
#include "platform/service_control.h"

// The service program as its own installer and its own service: the service object, the seven
// service operations, the service entry and control handler, the start arguments stored in the
// service's key, and the event-log source's registration.

namespace audioservice {

inline constexpr std::u16string_view kServiceName = u"QUIRAL VELDOR.NX drv";
inline constexpr std::u16string_view kServiceDisplayName = u"QUIRAL VELDOR.NX Virtual Driver Processing";
inline constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::u16string_view kParametersValue = u"Parameters";
inline constexpr std::uint32_t kFailureResetSeconds = 86400;
inline constexpr std::uint32_t kFailureRestartDelayMs = 100;
inline constexpr std::u16string_view kFailureRebootMessage = u"Failure, You MUST reboot your PC";

// How long Stop waits between status queries, and how long it waits for the stopped state in all:
// the service reports no wait hint, and stopping every instance can take about a second each.
inline constexpr std::uint32_t kStopPollMs = 250;
inline constexpr std::uint32_t kStopPatienceMs = 120000;

// The service-specific exit code the service reports when its processing run ended with a failure.
inline constexpr std::uint32_t kServiceRunFailed = 1;

// The service's identity and its operations on the controller. Every operation opens the
// controller and the service with full access and closes both before it returns; each answers
// only success or failure. [entry thread]
class CWinService {
  public:
    CWinService(std::u16string serviceName, std::u16string displayName, std::u16string description,
                platform::ServiceFailureActions failureActions);
    virtual ~CWinService() = default;
    CWinService(const CWinService&) = delete;
    CWinService& operator=(const CWinService&) = delete;

    // [dispatcher thread] Controls; in the base they do nothing.
    virtual void OnStop() {}
    virtual void OnShutdown() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    // [service thread] The service's work with its argument vector; returns once it is done.
    virtual int Run(std::span<const std::u16string> arguments);

    const std::u16string& ServiceName() const noexcept { return serviceName_; }

    // An installed service is left as it is; a new one gets the failure actions, the description,
    // the parameters (when not empty), and is started.
    bool Install(std::u16string_view parameters);
    bool Uninstall();
    bool Start();
    bool Stop();
    // Writes the start arguments (an empty text deletes them); failures are not reported.
    void SetParameters(std::u16string_view parameters);
    // Stops a running service, writes the parameters and starts it again.
    bool ChangeParameters(std::u16string_view parameters);
    // Hands the process to the service dispatcher; returns once the service has stopped. Fails at
    // once when the controller did not start the program, and when the process's dispatcher runs
    // already (a "-G" among the service's own start arguments).
    bool RunDispatcher();

  private:
    std::u16string serviceName_;
    std::u16string displayName_;
    std::u16string description_;
    platform::ServiceFailureActions failureActions_;
};

// The service's fixed failure actions: three restarts after 100 ms, the count reset after a day.
platform::ServiceFailureActions ServiceFailureActions();

// The program's service: its Run is the processing run of the program.
class CProcessWinService final : public CWinService {
  public:
    CProcessWinService(platform::ManualResetEvent& stopEvent, std::u16string libraryFile);

    void OnStop() override;
    void OnShutdown() override;
    int Run(std::span<const std::u16string> arguments) override;

  private:
    platform::ManualResetEvent& stopEvent_;
    std::u16string libraryFile_;
};

// Operation 1 to 7 on `service` with the parameter text; true for success.
bool RunServiceOperation(CWinService& service, ServiceOperation operation, std::u16string_view parameters);

// The start-argument text of a command line: one "-v" per verbose option (one to five), then
// "--event-log " for "-e".
std::u16string ServiceParameterText(int verboseCount, bool eventLog);

// A service operation as the command line asks for it: the event source's registration with "-e",
// the operation, its line on standard output or error. Returns the exit code.
int RunCommandLineServiceOperation(CWinService& service, ServiceOperation operation, int verboseCount,
                                   bool eventLog);

// Whether this process runs the service dispatcher (operation 5 has begun). [any-thread]
bool RunsUnderServiceControlManager() noexcept;

// [service thread] The service entry: reports start pending, builds the argument vector from the
// start arguments and the stored parameters, reports running, calls Run of the registered service
// object and reports stopped. `arguments` begin with the service name.
void ServiceMain(const std::vector<std::u16string>& arguments);

// [dispatcher thread] The control handler that ServiceMain registers.
std::uint32_t ServiceCtrlHandler(std::uint32_t control, std::uint32_t eventType);

// The argument vector of a command text: words between blanks, the text's ends trimmed of blanks,
// line feeds, carriage returns and tabs, each word's end of blanks and those characters too.
std::vector<std::u16string> SplitArguments(std::u16string_view text);

// The command text of a service run: each start argument but the service name honoured only as
// far as "-v" and "-e" go, after the service name's words, then the stored parameters.
std::u16string ServiceCommandText(const std::vector<std::u16string>& startArguments,
                                  std::u16string_view parameters);

// The stored start arguments, up to the first zero or the end of the data; empty when none.
std::u16string ReadServiceParameters(std::u16string_view serviceName);

// The event source's key below the machine hive, and whether it can be opened to read values.
std::u16string GetEventSourceKeys();
bool IsEventSourceRegistered();
bool RegisterServiceEventSource();
bool UnregisterServiceEventSource();

}  // namespace audioservice
