#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Service control: the controller's side (install, remove, start, stop, query, status-change
// notification, failure actions, description) and the service's side (the dispatcher that connects
// a service process to the controller, its control handler and its status reports).
// Windows: the Service Control Manager. Linux: the service-control stand-in (standin/svcctl), a
// daemon under platform::systemRoot() whose database is the service keys of the registry layer
// (SYSTEM\CurrentControlSet\Services\<name> in the machine hive), reached over a Unix socket in
// the root folder. Names, numbers and texts are those of Windows; texts are UTF-16.
//
// Every operation answers a Windows error number, never throws across this header:
namespace platform {

namespace service_error {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;              // the service's program does not exist
inline constexpr std::uint32_t kAccessDenied = 5;              // the handle lacks the right, or not elevated
inline constexpr std::uint32_t kInvalidHandle = 6;             // no handle (default-made or closed)
inline constexpr std::uint32_t kInvalidParameter = 87;         // a bad name, type, control or action
inline constexpr std::uint32_t kInvalidServiceControl = 1052;  // a control the service does not accept
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;  // the service did not answer in time
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDisabled = 1058;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptControl = 1061;  // start or stop pending
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;  // not started by the controller
inline constexpr std::uint32_t kProcessAborted = 1067;  // the program ended before it reported stopped
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kControllerUnavailable = 1722;  // no controller to talk to (Linux: no daemon)
}  // namespace service_error

// Current states (SERVICE_*).
namespace service_state {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;
}  // namespace service_state

// Notification values (SERVICE_NOTIFY_*): one bit per state, and the service's creation and deletion.
namespace service_notify {
inline constexpr std::uint32_t kStopped = 0x001;
inline constexpr std::uint32_t kStartPending = 0x002;
inline constexpr std::uint32_t kStopPending = 0x004;
inline constexpr std::uint32_t kRunning = 0x008;
inline constexpr std::uint32_t kContinuePending = 0x010;
inline constexpr std::uint32_t kPausePending = 0x020;
inline constexpr std::uint32_t kPaused = 0x040;
inline constexpr std::uint32_t kCreated = 0x080;
inline constexpr std::uint32_t kDeleted = 0x100;
inline constexpr std::uint32_t kDeletePending = 0x200;
inline constexpr std::uint32_t kAllStates = 0x07F;

// The bit of a current state (service_state); 0 for a number that is none.
constexpr std::uint32_t ofState(std::uint32_t state) noexcept {
    return state >= service_state::kStopped && state <= service_state::kPaused ? 1u << (state - 1) : 0u;
}
}  // namespace service_notify

// Controls (SERVICE_CONTROL_*).
namespace service_control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPause = 2;
inline constexpr std::uint32_t kContinue = 3;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
}  // namespace service_control

// Controls a running service accepts (SERVICE_ACCEPT_*); interrogate is always accepted.
namespace service_accept {
inline constexpr std::uint32_t kStop = 0x1;
inline constexpr std::uint32_t kPauseContinue = 0x2;
inline constexpr std::uint32_t kShutdown = 0x4;
}  // namespace service_accept

// Start types (SERVICE_*_START); the controller starts automatic services when it starts.
namespace service_start {
inline constexpr std::uint32_t kAutomatic = 2;
inline constexpr std::uint32_t kDemand = 3;
inline constexpr std::uint32_t kDisabled = 4;
}  // namespace service_start

inline constexpr std::uint32_t kServiceOwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS, the only type
inline constexpr std::uint32_t kServiceErrorNormal = 1;    // SERVICE_ERROR_NORMAL

// Rights on the controller (SC_MANAGER_*) and on a service (SERVICE_*). Linux: every right beyond
// connecting and reading needs platform::isElevated() (kAccessDenied at open otherwise), as the
// default rights of Windows do; the daemon itself takes changes only from its own user or root.
namespace service_manager_access {
inline constexpr std::uint32_t kConnect = 0x0001;
inline constexpr std::uint32_t kCreateService = 0x0002;
inline constexpr std::uint32_t kEnumerateService = 0x0004;
inline constexpr std::uint32_t kAllAccess = 0x000F003F;
}  // namespace service_manager_access

namespace service_access {
inline constexpr std::uint32_t kQueryConfig = 0x0001;
inline constexpr std::uint32_t kChangeConfig = 0x0002;
inline constexpr std::uint32_t kQueryStatus = 0x0004;
inline constexpr std::uint32_t kStart = 0x0010;
inline constexpr std::uint32_t kStop = 0x0020;
inline constexpr std::uint32_t kPauseContinue = 0x0040;
inline constexpr std::uint32_t kInterrogate = 0x0080;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kAllAccess = 0x000F01FF;
}  // namespace service_access

// Failure actions (SC_ACTION_*).
namespace service_action {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kRestart = 1;
inline constexpr std::uint32_t kReboot = 2;
inline constexpr std::uint32_t kRunCommand = 3;
}  // namespace service_action

// A service's status (SERVICE_STATUS_PROCESS without its flags).
struct ServiceStatus {
    std::uint32_t serviceType = kServiceOwnProcess;
    std::uint32_t currentState = service_state::kStopped;
    std::uint32_t controlsAccepted = 0;  // service_accept
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;   // ms
    std::uint32_t processId = 0;  // queries only: the service's process while it runs, else 0

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// What a service is created with. The image path is a command line: the program's path (in double
// quotes when it holds blanks) followed by the arguments the program gets at every start.
struct ServiceConfig {
    std::u16string name;
    std::u16string displayName;
    std::u16string imagePath;
    std::uint32_t startType = service_start::kDemand;
    std::uint32_t errorControl = kServiceErrorNormal;
};

struct ServiceFailureAction {
    std::uint32_t type = service_action::kNone;  // service_action
    std::uint32_t delayMs = 0;
};

// What the controller does when the service's process ends without having reported stopped: the
// n-th failure since the count was last reset takes the n-th action. Linux: only restarts are
// carried out, and failures past the last action take none until the count is reset (no failure
// for `resetPeriodSeconds`).
struct ServiceFailureActions {
    std::uint32_t resetPeriodSeconds = 0;
    std::u16string rebootMessage;
    std::u16string command;
    std::vector<ServiceFailureAction> actions;
};

// What an operation gives: its value when `error` is 0 (kSuccess).
template <typename T>
struct ServiceResult {
    std::uint32_t error = service_error::kSuccess;
    T value{};

    explicit operator bool() const noexcept { return error == service_error::kSuccess; }
};

// ---- The controller's side. [any-thread] One handle may be used from several threads at once.

class ServiceHandle;

// A connection to the controller of this machine (OpenSCManager), closed by its destructor.
class ServiceManager {
  public:
    struct Impl;

    ServiceManager() noexcept;  // no connection: every call fails with kInvalidHandle
    ~ServiceManager();
    ServiceManager(ServiceManager&&) noexcept;
    ServiceManager& operator=(ServiceManager&&) noexcept;
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Connects with `rights` (service_manager_access). kControllerUnavailable when there is no
    // controller; kAccessDenied for rights the process does not hold.
    static ServiceResult<ServiceManager> open(std::uint32_t rights);

    bool valid() const noexcept { return impl_ != nullptr; }

    // Creates an own-process service run by the system's default service account, and opens it
    // with `rights` (service_access). kServiceExists when one of that name exists
    // (kServiceMarkedForDelete when it is marked for deletion); 123 (ERROR_INVALID_NAME) for an
    // empty name or one holding a slash or backslash; kInvalidParameter for an empty image path or
    // a start type other than automatic, demand or disabled; needs kCreateService.
    ServiceResult<ServiceHandle> createService(const ServiceConfig& config, std::uint32_t rights) const;

    // Opens a service by name (compared without regard to case). kServiceDoesNotExist when there
    // is none.
    ServiceResult<ServiceHandle> openService(std::u16string_view name, std::uint32_t rights) const;

  private:
    explicit ServiceManager(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// An open service (OpenService), closed by its destructor. It may outlive its ServiceManager.
class ServiceHandle {
  public:
    struct Impl;

    ServiceHandle() noexcept;  // no service: every call fails with kInvalidHandle
    explicit ServiceHandle(std::unique_ptr<Impl> impl) noexcept;
    ~ServiceHandle();
    ServiceHandle(ServiceHandle&&) noexcept;
    ServiceHandle& operator=(ServiceHandle&&) noexcept;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    bool valid() const noexcept { return impl_ != nullptr; }

    // Starts the service's program; its service entry gets the service name followed by
    // `arguments`. Returns once the program has connected its dispatcher (the service is then start
    // pending at least). kServiceAlreadyRunning unless it is stopped; kServiceDisabled;
    // kFileNotFound when the program does not exist; kServiceRequestTimeout when it does not
    // connect in time (30 s; the program is then ended).
    std::uint32_t start(std::span<const std::u16string> arguments = {}) const;

    // Sends a control (service_control) and answers the status after the service's handler took
    // it. kServiceNotActive when the service is not running; kServiceCannotAcceptControl while it
    // is start or stop pending; kInvalidServiceControl when its accepted controls exclude this one;
    // kInvalidParameter for shutdown, which only the system sends.
    ServiceResult<ServiceStatus> control(std::uint32_t control) const;

    ServiceResult<ServiceStatus> queryStatus() const;

    // Sets the failure actions (SERVICE_CONFIG_FAILURE_ACTIONS). kInvalidParameter for an unknown
    // action type.
    std::uint32_t setFailureActions(const ServiceFailureActions& actions) const;

    // Sets the description (SERVICE_CONFIG_DESCRIPTION); an empty text removes it.
    std::uint32_t setDescription(std::u16string_view description) const;

    // Marks the service for deletion (DeleteService). Linux: it is deleted at once when stopped,
    // else when its process ends. Windows: once it is stopped and every handle on it is closed.
    // kServiceMarkedForDelete when already marked.
    std::uint32_t remove() const;

  private:
    friend class ServiceStatusWatch;
    std::unique_ptr<Impl> impl_;
};

// Status-change notification (NotifyServiceStatusChange), on a thread of its own: the receiver gets
// the notification value (service_notify) with the status, first for the current state at once
// when it is among `mask`, then for each change into a state among `mask`; kDeleted when `mask`
// holds it and the service is deleted, after which the watch idles until stopped. A burst of
// changes may reach the receiver as its last state only (Windows re-arms between notifications).
// The watch owns the service handle (opened with kQueryStatus at least) and closes it when it ends.
class ServiceStatusWatch {
  public:
    struct Impl;

    // [watch-thread] Must not stop its own watch.
    using Receiver = std::function<void(std::uint32_t notification, const ServiceStatus& status)>;

    // kInvalidHandle for a service handle that is none; kInvalidParameter for an empty mask. A
    // subscription that fails later (the controller gone) leaves the watch idle.
    static ServiceResult<std::unique_ptr<ServiceStatusWatch>> start(ServiceHandle service, std::uint32_t mask,
                                                                    Receiver receiver);

    // Ends the subscription, closes the service handle and waits for the watch's thread; no call
    // of the receiver follows its return. [any-thread but the watch's]
    ~ServiceStatusWatch();
    ServiceStatusWatch(const ServiceStatusWatch&) = delete;
    ServiceStatusWatch& operator=(const ServiceStatusWatch&) = delete;

    explicit ServiceStatusWatch(std::unique_ptr<Impl> impl) noexcept;

  private:
    std::unique_ptr<Impl> impl_;
};

// ---- The service's side: one own-process service per program.

// [service-thread] The service entry: the service name followed by the start arguments.
using ServiceMainFunction = std::function<void(const std::vector<std::u16string>& arguments)>;

// Connects the process to the controller (StartServiceCtrlDispatcher) and, when the controller
// starts the service, calls `serviceMain` on a thread of the dispatcher's. The calling thread
// becomes the dispatcher's: it runs the control handler. Returns kSuccess once the service has
// reported stopped and its entry has returned; kFailedServiceControllerConnect at once when the
// program was not started by the controller (run at a console, as a rule), and on a second call.
std::uint32_t runServiceDispatcher(ServiceMainFunction serviceMain);

// [dispatcher-thread] A control (service_control) with its event type; answers a Windows error
// number (0: handled). Interrogate asks for a status report.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType)>;

// The service's status channel (RegisterServiceCtrlHandlerEx / SetServiceStatus). It lives for
// the process (Windows never closes it); copies name the same channel.
class ServiceStatusReporter {
  public:
    ServiceStatusReporter() = default;  // no channel: report fails with kInvalidHandle

    // [service-thread] Registers the control handler of the service; call it first in the service
    // entry. kServiceDoesNotExist when the process runs no dispatched service.
    static ServiceResult<ServiceStatusReporter> registerControlHandler(std::u16string_view serviceName,
                                                                       ServiceControlHandler handler);

    // [any-thread] Reports a status (its processId is ignored). Reporting stopped ends the service:
    // the dispatcher returns after the entry has. kInvalidParameter for an unknown state.
    std::uint32_t report(const ServiceStatus& status) const;

  private:
    explicit ServiceStatusReporter(std::uintptr_t handle) noexcept : handle_(handle) {}
    std::uintptr_t handle_ = 0;
};

}  // namespace platform
