/*
 * Installs, controls and runs the program as a Windows service. On the command line side,
 * RunCommandLineServiceOperation turns the log options into parameter text and hands the operation
 * to a CWinService, which works through the service manager and the registry. On the service side,
 * RunDispatcher publishes the object in gService, and the dispatcher calls ServiceMain, which
 * registers ServiceCtrlHandler, joins the start arguments with the stored parameters and calls
 * Run. ServiceMain and the handler report through one status record guarded by gStatusLock.
 * Parameters stored by SetParameters take effect at the next start.
 */
#include "audioservice/win_service.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "platform/dynlib.h"
#include "platform/utf8_path.h"

namespace audioservice {

namespace {

namespace state = platform::service_state;
namespace accept = platform::service_accept;
namespace ctl = platform::service_control;

constexpr std::uint32_t kStartPendingWaitHintMs = 3000;
constexpr std::uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
constexpr std::u16string_view kEventLogKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr std::u16string_view kEventLogName = u"Application";
constexpr std::uint32_t kEventTypesSupported = 7;
constexpr std::u16string_view kEventMessageFile =
    u"%windir%\\Microsoft.NET\\Framework\\v4.0.30319\\EventLogMessages.dll;"
    u"%windir%\\Microsoft.NET\\Framework\\v2.0.50727\\EventLogMessages.dll";
static_assert(kEventMessageFile.size() == 129);

// The service side's process-wide state: the object the dispatcher runs, its status channel and
// record, and the checkpoint counter. The entry's thread and the dispatcher's both report.
std::atomic<CWinService*> gService{nullptr};
std::atomic<bool> gUnderController{false};
std::mutex gStatusLock;
platform::ServiceStatusReporter gReporter;
platform::ServiceStatus gStatus;
std::uint32_t gCheckPoint = 1;

// Pending states pass counted as true and take the next checkpoint, which the controller reads as
// progress; a settled state reports 0. With no other reports between, start pending sends 1,
// running sends 0 and a later stop pending sends 2. The exit codes in the record are left as they
// were.
void Report(std::uint32_t currentState, std::uint32_t accepted, std::uint32_t waitHint, bool counted) {
    std::lock_guard lock(gStatusLock);
    gStatus.currentState = currentState;
    gStatus.controlsAccepted = accepted;
    gStatus.waitHint = waitHint;
    gStatus.checkPoint = counted ? gCheckPoint++ : 0;
    gReporter.report(gStatus);
}

// Members are destroyed in reverse order, so the service handle closes before the manager it came
// from.
struct OpenService {
    platform::ServiceManager manager;
    platform::ServiceHandle service;
    bool exists = false;
};

// Failure shows in two steps: without access to the manager the returned one stays invalid, and
// with a valid manager but no opened service only exists is false. Install needs the first
// distinction, while the other operations test exists alone.
OpenService OpenWithFullAccess(std::u16string_view name) {
    OpenService opened;
    auto manager = platform::ServiceManager::open(platform::service_manager_access::kAllAccess);
    if (!manager) return opened;
    opened.manager = std::move(manager.value);
    auto service = opened.manager.openService(name, platform::service_access::kAllAccess);
    if (service) {
        opened.service = std::move(service.value);
        opened.exists = true;
    }
    return opened;
}

platform::RegistryKey MachineHive() {
    return platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine);
}

std::u16string ServiceKeyPath(std::u16string_view serviceName) {
    return std::u16string(kServicesKey) + u"\\" + std::u16string(serviceName);
}

bool IsTrimmed(char16_t c) {
    return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t';
}

}  // namespace

CWinService::CWinService(std::u16string serviceName, std::u16string displayName, std::u16string description,
                         platform::ServiceFailureActions failureActions)
    : serviceName_(std::move(serviceName)),
      displayName_(std::move(displayName)),
      description_(std::move(description)),
      failureActions_(std::move(failureActions)) {}

// The result becomes the service's exit code in ServiceMain: 0 reports success, and any other
// value is reported as kServiceRunFailed.
int CWinService::Run(std::span<const std::u16string>) {
    return 0;
}

bool CWinService::Install(std::u16string_view parameters) {
    auto opened = OpenWithFullAccess(serviceName_);
    if (!opened.manager.valid()) return false;
    // An existing service counts as installed. Its configuration and parameters stay untouched,
    // and it is not started.
    if (opened.exists) return true;
    const std::string self = platform::executablePath();
    if (self.empty()) return false;
    platform::ServiceConfig config;
    config.name = serviceName_;
    config.displayName = displayName_;
    // The quotes keep a path with blanks together, as in "C:\Program Files\svc.exe" --service. The
    // option leads the started process to RunDispatcher.
    config.imagePath = u"\"" + ToWide(self) + u"\" --service";
    config.startType = platform::service_start::kAutomatic;
    config.errorControl = platform::kServiceErrorNormal;
    auto created = opened.manager.createService(config, platform::service_access::kAllAccess);
    if (!created) return false;
    created.value.setFailureActions(failureActions_);
    if (!description_.empty()) created.value.setDescription(description_);
    // Has to come after createService, because SetParameters opens the service's key and does not
    // create it, and before Start, because ServiceMain reads the value while starting.
    if (!parameters.empty()) SetParameters(parameters);
    return Start();
}

bool CWinService::Uninstall() {
    auto opened = OpenWithFullAccess(serviceName_);
    if (!opened.exists) return false;
    // A service that does not stop within the patience of Stop is left registered.
    if (!Stop()) return false;
    return opened.service.remove() == platform::service_error::kSuccess;
}

bool CWinService::Start() {
    auto opened = OpenWithFullAccess(serviceName_);
    if (!opened.exists) return false;
    opened.service.start();  // an already running service counts as started
    return static_cast<bool>(opened.service.queryStatus());
}

bool CWinService::Stop() {
    auto opened = OpenWithFullAccess(serviceName_);
    if (!opened.exists) return false;
    auto status = opened.service.queryStatus();
    if (!status) return false;
    if (status.value.currentState != state::kRunning) return true;
    if (!opened.service.control(ctl::kStop)) return false;
    // The steady clock keeps the deadline independent of changes to the system time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopPatienceMs);
    // A stop request is only accepted here, not finished, so the state is polled until it reads
    // stopped, the deadline passes or a query fails.
    while (status.value.currentState != state::kStopped) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
        status = opened.service.queryStatus();
        if (!status) return false;
    }
    return true;
}

void CWinService::SetParameters(std::u16string_view parameters) {
    auto key = MachineHive().open(ServiceKeyPath(serviceName_), platform::registry_access::kSetValue);
    if (!key) return;
    // Empty text deletes the value instead of storing it, and ReadServiceParameters then returns
    // empty text for the missing value.
    if (parameters.empty()) {
        key.value.deleteValue(kParametersValue);
    } else {
        key.value.setString(kParametersValue, parameters, false);
    }
}

// ServiceMain reads the parameters once per start, so a running service is stopped and started
// around the change. One that was not running is left so and picks the text up at its next start.
bool CWinService::ChangeParameters(std::u16string_view parameters) {
    bool ran = false;
    {
        // The block closes these handles before Stop and Start open their own.
        auto opened = OpenWithFullAccess(serviceName_);
        if (!opened.exists) return false;
        const auto status = opened.service.queryStatus();
        ran = status && status.value.currentState == state::kRunning;
    }
    if (ran) Stop();
    SetParameters(parameters);
    if (ran) Start();
    return true;
}

bool CWinService::RunDispatcher() {
    CWinService* none = nullptr;
    // The exchange lets one object per process own the dispatcher, and a second call returns
    // false. The object must live as long as the dispatcher runs, since ServiceMain and the
    // control handler reach it through this pointer.
    if (!gService.compare_exchange_strong(none, this)) return false;
    // Set before the dispatcher is entered, because the service does its work during that call and
    // the console handler asks for this flag. If the dispatcher cannot run, as in a process
    // started from a console, both settings are taken back.
    gUnderController.store(true);
    const bool ran = platform::runServiceDispatcher(ServiceMain) == platform::service_error::kSuccess;
    if (!ran) {
        gUnderController.store(false);
        gService.store(nullptr);
    }
    return ran;
}

platform::ServiceFailureActions ServiceFailureActions() {
    const platform::ServiceFailureAction restart{platform::service_action::kRestart, kFailureRestartDelayMs};
    // Windows takes the actions in the order of the failures and repeats the last one, so the
    // later failures also lead to a restart.
    return {kFailureResetSeconds, std::u16string(kFailureRebootMessage), u"", {restart, restart, restart}};
}

bool RunServiceOperation(CWinService& service, ServiceOperation operation, std::u16string_view parameters) {
    switch (operation) {
        case ServiceOperation::kInstall:
            return service.Install(parameters);
        case ServiceOperation::kUninstall:
            return service.Uninstall();
        case ServiceOperation::kStart:
            return service.Start();
        case ServiceOperation::kRestart:
            // The result of Stop is not used, so Start is tried in any case, also for a service
            // that was not running.
            service.Stop();
            return service.Start();
        case ServiceOperation::kRunService:
            return service.RunDispatcher();
        case ServiceOperation::kStop:
            return service.Stop();
        case ServiceOperation::kSetParameters:
            return service.ChangeParameters(parameters);
        case ServiceOperation::kNone:
            break;
    }
    return false;
}

// Builds the text that the service later parses as options: three -v with the event log give "-vvv
// --event-log ". Counts outside 1 to 5 add no -v. Each part ends in a blank so that more can
// follow it.
std::u16string ServiceParameterText(int verboseCount, bool eventLog) {
    std::u16string text;
    if (verboseCount >= 1 && verboseCount <= 5) text = u"-" + std::u16string(verboseCount, u'v') + u" ";
    if (eventLog) text += u"--event-log ";
    return text;
}

int RunCommandLineServiceOperation(CWinService& service, ServiceOperation operation, int verboseCount,
                                   bool eventLog) {
    const std::u16string parameters = ServiceParameterText(verboseCount, eventLog);
    // The source is registered before the operation because Install also starts the service, which
    // may log to it right away. A failed registration ends the command before anything is
    // installed.
    if (eventLog && operation == ServiceOperation::kInstall && !IsEventSourceRegistered()) {
        if (!RegisterServiceEventSource()) {
            std::cerr << "Failed to register EventLog entry\n" << std::flush;
            return program_exit::kFailure;
        }
        std::cout << "EventLog registration success\n" << std::flush;
    }
    if (eventLog && operation == ServiceOperation::kUninstall && IsEventSourceRegistered()) {
        UnregisterServiceEventSource();
        std::cout << "EventLog unregistration done\n" << std::flush;
    }
    if (RunServiceOperation(service, operation, parameters)) {
        std::cout << "Service Operation Successful\n" << std::flush;
        return program_exit::kSuccess;
    }
    std::cerr << "Service Operation failed\n" << std::flush;
    return program_exit::kFailure;
}

bool RunsUnderServiceControlManager() noexcept {
    return gUnderController.load();
}

// After trimming both ends, a word runs up to the next space, and further blanks are skipped, so "
// -v  --event-log " gives "-v" and "--event-log". A tab or line break inside a word does not split
// it, and quotes have no special meaning.
std::vector<std::u16string> SplitArguments(std::u16string_view text) {
    while (!text.empty() && IsTrimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back()))
        text.remove_suffix(1);
    std::vector<std::u16string> words;
    while (!text.empty()) {
        const std::size_t blank = text.find(u' ');
        words.emplace_back(text.substr(0, blank));
        if (blank == std::u16string_view::npos) break;
        text.remove_prefix(blank + 1);
        while (!text.empty() && IsTrimmed(text.front()))
            text.remove_prefix(1);
    }
    return words;
}

// Puts the first start argument in the place of the program name, then the accepted options, then
// the stored parameters. With start arguments "svc" and "-v" and the parameters "--event-log " the
// result is "svc -v --event-log ".
std::u16string ServiceCommandText(const std::vector<std::u16string>& startArguments,
                                  std::u16string_view parameters) {
    std::u16string text;
    if (!startArguments.empty()) text = startArguments.front() + u" ";
    // Only the log options count among the controller's start arguments: a device or service
    // operation there would end the service at once.
    std::ostringstream ignored;
    // What the parser writes about unknown options goes into the local stream and is dropped with
    // it.
    COptionParser parser(startArguments, kShortOptions, ProgramLongOptions(), "", ignored, false);
    for (int option = parser.Next(); option != COptionParser::kEnd; option = parser.Next()) {
        if (option == u'v') text += u"-v ";
        if (option == u'e') text += u"--event-log ";
    }
    text += parameters;
    if (text.empty() || text.back() != u' ') text += u' ';
    return text;
}

std::u16string ReadServiceParameters(std::u16string_view serviceName) {
    auto key = MachineHive().open(ServiceKeyPath(serviceName), platform::registry_access::kQueryValue);
    if (!key) return {};
    const auto value = key.value.queryValue(kParametersValue);
    // A value of another type counts as missing, so the service then starts with no stored
    // parameters.
    if (!value || value.value.type != platform::registry_type::kSz) return {};
    std::u16string text;
    const auto& data = value.value.data;
    // The bytes are little-endian UTF-16: 2D 00 76 00 reads as "-v". The condition leaves out an
    // odd last byte, and stopping at the first zero makes text stored with or without a
    // terminating zero read the same.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

void ServiceMain(const std::vector<std::u16string>& arguments) {
    CWinService* service = gService.load();
    if (service == nullptr || arguments.empty()) return;
    {
        // Held while the handler is registered, because a control can arrive on the dispatcher's
        // thread at once. Its report then waits until gReporter has been set.
        std::lock_guard lock(gStatusLock);
        gStatus = platform::ServiceStatus{};
        auto reporter =
            platform::ServiceStatusReporter::registerControlHandler(arguments.front(), ServiceCtrlHandler);
        if (!reporter) return;
        gReporter = reporter.value;
    }
    // No controls are accepted yet, so the controller sends no stop before the service reports
    // running.
    Report(state::kStartPending, 0, kStartPendingWaitHintMs, true);
    const std::filesystem::path self = platform::pathFromUtf8(platform::executablePath());
    std::error_code ignored;
    // Windows starts services in its system directory. Moving to the executable's folder lets
    // relative paths resolve there, and a failed move does not keep the service from starting.
    std::filesystem::current_path(self.parent_path(), ignored);
    const std::vector<std::u16string> words =
        SplitArguments(ServiceCommandText(arguments, ReadServiceParameters(service->ServiceName())));
    // Reported before Run, which returns only when the service's work is over.
    Report(state::kRunning, accept::kStop | accept::kShutdown, 0, false);
    const int code = service->Run(words);
    // Written directly instead of through Report, which does not set the exit codes. The state and
    // both codes must reach the controller in one record, where kServiceSpecificError tells it to
    // look at the second code.
    std::lock_guard lock(gStatusLock);
    gStatus.currentState = state::kStopped;
    gStatus.controlsAccepted = accept::kStop | accept::kShutdown;
    gStatus.win32ExitCode = code == 0 ? 0 : kServiceSpecificError;
    gStatus.serviceSpecificExitCode = code == 0 ? 0 : kServiceRunFailed;
    gStatus.checkPoint = 0;
    gStatus.waitHint = 0;
    gReporter.report(gStatus);
}

std::uint32_t ServiceCtrlHandler(std::uint32_t control, std::uint32_t) {
    CWinService* service = gService.load();
    switch (control) {
        case ctl::kStop:
        case ctl::kShutdown:
            // The pending state goes out before the hook is called, so the controller sees the
            // request taken up even if the hook is slow. Report has released the lock by then. The
            // stopped state follows from ServiceMain after Run returns.
            Report(state::kStopPending, accept::kStop | accept::kShutdown, 0, true);
            if (service != nullptr) control == ctl::kStop ? service->OnStop() : service->OnShutdown();
            return 0;
        case ctl::kPause:
            if (service != nullptr) service->OnPause();
            return 0;
        case ctl::kContinue:
            if (service != nullptr) service->OnContinue();
            return 0;
        default: {
            // Other controls, such as a request for the current status, get the present state sent
            // again. Running and stopped carry checkpoint 0, while a pending state takes the next
            // number. During the start no controls are offered, as in ServiceMain's first report.
            std::lock_guard lock(gStatusLock);
            const std::uint32_t current = gStatus.currentState;
            gStatus.waitHint = 0;
            gStatus.win32ExitCode = 0;
            gStatus.controlsAccepted =
                current == state::kStartPending ? 0 : accept::kStop | accept::kShutdown;
            const bool settled = current == state::kRunning || current == state::kStopped;
            gStatus.checkPoint = settled ? 0 : gCheckPoint++;
            gReporter.report(gStatus);
            return 0;
        }
    }
}

std::u16string GetEventSourceKeys() {
    return std::u16string(kEventLogKey) + std::u16string(kEventLogName) + u"\\" +
           std::u16string(kEventSourceName);
}

bool IsEventSourceRegistered() {
    return static_cast<bool>(
        MachineHive().open(GetEventSourceKeys(), platform::registry_access::kQueryValue));
}

bool RegisterServiceEventSource() {
    auto key = MachineHive().create(GetEventSourceKeys(), platform::registry_access::kSetValue);
    if (!key) return false;
    key.value.setDword(u"TypesSupported", kEventTypesSupported);
    // The expandable type is needed because the paths contain %windir%, which the reader of the
    // value has to expand.
    key.value.setString(u"EventMessageFile", kEventMessageFile, false, platform::registry_type::kExpandSz);
    return true;
}

bool UnregisterServiceEventSource() {
    return MachineHive().deleteTree(GetEventSourceKeys()) == platform::registry_error::kSuccess;
}

}  // namespace audioservice
