/*
 * Both sides of Windows services are covered: controlling them from outside and running as one. A
 * ServiceManager opens or creates services and returns ServiceHandle objects, which start,
 * control, query, configure and delete them. ServiceStatusWatch takes over such a handle and runs
 * a thread of its own that subscribes, receives notices and subscribes again until destroyed. On
 * the service's side, runServiceDispatcher() hands the process to the system, which calls the
 * stored main function through serviceEntry(); that function registers a control handler and
 * reports its state through the returned ServiceStatusReporter. The process-wide state for this
 * lives in dispatched().
 */
#include "platform/service_control.h"

#include <windows.h>

#include <atomic>
#include <list>
#include <mutex>
#include <utility>

namespace platform {

namespace err = service_error;

namespace {

// Serves manager and service handles alike, since CloseServiceHandle closes both.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const noexcept {
        if (handle != nullptr) ::CloseServiceHandle(handle);
    }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

std::wstring terminated(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

ServiceStatus fromProcessStatus(const SERVICE_STATUS_PROCESS& s) {
    // Filled by position, so the order here has to follow the declaration of ServiceStatus.
    return ServiceStatus{s.dwServiceType,
                         s.dwCurrentState,
                         s.dwControlsAccepted,
                         s.dwWin32ExitCode,
                         s.dwServiceSpecificExitCode,
                         s.dwCheckPoint,
                         s.dwWaitHint,
                         s.dwProcessId};
}

// SERVICE_STATUS carries no process id, so the last field is 0; queryStatus() is the way to get
// the real one.
ServiceStatus fromStatus(const SERVICE_STATUS& s) {
    return ServiceStatus{s.dwServiceType,
                         s.dwCurrentState,
                         s.dwControlsAccepted,
                         s.dwWin32ExitCode,
                         s.dwServiceSpecificExitCode,
                         s.dwCheckPoint,
                         s.dwWaitHint,
                         0};
}

}  // namespace

struct ServiceManager::Impl {
    UniqueServiceHandle handle;
};

struct ServiceHandle::Impl {
    UniqueServiceHandle handle;
};

ServiceManager::ServiceManager() noexcept = default;
ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl.
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;

ServiceResult<ServiceManager> ServiceManager::open(std::uint32_t rights) {
    SC_HANDLE handle = ::OpenSCManagerW(nullptr, nullptr, rights);
    // The error is read at once, before another system call can replace it.
    if (handle == nullptr) return {::GetLastError(), {}};
    auto impl = std::make_unique<Impl>();
    impl->handle.reset(handle);
    return {err::kSuccess, ServiceManager(std::move(impl))};
}

ServiceResult<ServiceHandle> ServiceManager::createService(const ServiceConfig& config,
                                                           std::uint32_t rights) const {
    // A default-constructed or moved-from manager has no Impl.
    if (!impl_) return {err::kInvalidHandle, {}};
    const std::wstring name = terminated(config.name);
    const std::wstring display = terminated(config.displayName);
    const std::wstring image = terminated(config.imagePath);
    SC_HANDLE handle =
        ::CreateServiceW(impl_->handle.get(), name.c_str(), display.empty() ? nullptr : display.c_str(),
                         rights, SERVICE_WIN32_OWN_PROCESS, config.startType, config.errorControl,
                         image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (handle == nullptr) return {::GetLastError(), {}};
    auto impl = std::make_unique<ServiceHandle::Impl>();
    impl->handle.reset(handle);
    return {err::kSuccess, ServiceHandle(std::move(impl))};
}

ServiceResult<ServiceHandle> ServiceManager::openService(std::u16string_view name,
                                                         std::uint32_t rights) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    const std::wstring wide = terminated(name);
    // The new handle does not depend on the manager's, which may be closed first.
    SC_HANDLE handle = ::OpenServiceW(impl_->handle.get(), wide.c_str(), rights);
    if (handle == nullptr) return {::GetLastError(), {}};
    auto impl = std::make_unique<ServiceHandle::Impl>();
    impl->handle.reset(handle);
    return {err::kSuccess, ServiceHandle(std::move(impl))};
}

ServiceHandle::ServiceHandle() noexcept = default;
ServiceHandle::ServiceHandle(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ServiceHandle::~ServiceHandle() = default;
ServiceHandle::ServiceHandle(ServiceHandle&&) noexcept = default;
ServiceHandle& ServiceHandle::operator=(ServiceHandle&&) noexcept = default;

// Success means that the start was accepted, not that the service is running; queryStatus() shows
// how far it has come. In the service's main function the arguments follow the service name, which
// is element 0.
std::uint32_t ServiceHandle::start(std::span<const std::u16string> arguments) const {
    if (!impl_) return err::kInvalidHandle;
    std::vector<std::wstring> texts;
    for (const auto& argument : arguments)
        texts.push_back(terminated(argument));
    // Pointers are collected in a second pass, once texts has stopped growing. A short string
    // keeps its characters inside the object, so a reallocation of texts would leave earlier
    // c_str() pointers dangling.
    std::vector<const wchar_t*> vector;
    for (const auto& text : texts)
        vector.push_back(text.c_str());
    if (!::StartServiceW(impl_->handle.get(), static_cast<DWORD>(vector.size()),
                         vector.empty() ? nullptr : vector.data()))
        return ::GetLastError();
    return err::kSuccess;
}

ServiceResult<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    SERVICE_STATUS status{};
    // Some failures, such as a control the service does not accept, still fill in the current
    // status, so it is returned with the error; otherwise it stays zero.
    if (!::ControlService(impl_->handle.get(), control, &status))
        return {::GetLastError(), fromStatus(status)};
    return {err::kSuccess, fromStatus(status)};
}

ServiceResult<ServiceStatus> ServiceHandle::queryStatus() const {
    if (!impl_) return {err::kInvalidHandle, {}};
    // This information level has a fixed size, so one call is enough and needed is not used.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(impl_->handle.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed))
        return {::GetLastError(), {}};
    return {err::kSuccess, fromProcessStatus(status)};
}

std::uint32_t ServiceHandle::setFailureActions(const ServiceFailureActions& actions) const {
    if (!impl_) return err::kInvalidHandle;
    std::vector<SC_ACTION> list;
    // The whole list is checked before the system is called: if the second of two actions has an
    // unknown type, the first is not applied either.
    for (const auto& action : actions.actions) {
        // The system takes an unknown type without a word; the contract refuses it on both systems.
        if (action.type > service_action::kRunCommand) return err::kInvalidParameter;
        list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delayMs});
    }
    // Named copies, because info keeps bare pointers to their buffers until the call is done.
    std::wstring reboot = terminated(actions.rebootMessage);
    std::wstring command = terminated(actions.command);
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = actions.resetPeriodSeconds;
    info.lpRebootMsg = reboot.data();
    info.lpCommand = command.data();
    info.cActions = static_cast<DWORD>(list.size());
    // With a null pointer the system ignores the count and the reset period.
    info.lpsaActions = list.empty() ? nullptr : list.data();
    if (!::ChangeServiceConfig2W(impl_->handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info))
        return ::GetLastError();
    return err::kSuccess;
}

std::uint32_t ServiceHandle::setDescription(std::u16string_view description) const {
    if (!impl_) return err::kInvalidHandle;
    std::wstring text = terminated(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    if (!::ChangeServiceConfig2W(impl_->handle.get(), SERVICE_CONFIG_DESCRIPTION, &info))
        return ::GetLastError();
    return err::kSuccess;
}

std::uint32_t ServiceHandle::remove() const {
    if (!impl_) return err::kInvalidHandle;
    // Only marks the service for deletion. It disappears once it has stopped and the open handles
    // to it, this one included, are closed.
    if (!::DeleteService(impl_->handle.get())) return ::GetLastError();
    return err::kSuccess;
}

// ---- Status watch: NotifyServiceStatusChange delivers by an APC to the thread that subscribed,
// so the watch's own thread subscribes and waits alertably; the stop is one more APC.

struct ServiceStatusWatch::Impl {
    ServiceHandle service;
    std::uint32_t mask = 0;
    Receiver receiver;
    HANDLE thread = nullptr;
    // Set by the destroying thread and read by the watch's thread; armed and deleted stay on the
    // latter and need no atomic.
    std::atomic<bool> stopping{false};
    // The system keeps this address while a subscription is pending, so the object must neither
    // move nor be refilled until its notice has come.
    SERVICE_NOTIFYW notice{};
    bool armed = false;
    // Also set when subscribing fails, which keeps run() from trying again.
    bool deleted = false;

    static void CALLBACK onNotice(void* context) {
        auto* self = static_cast<Impl*>(static_cast<SERVICE_NOTIFYW*>(context)->pContext);
        // A subscription delivers one notice; clearing this lets run() subscribe again after
        // SleepEx returns.
        self->armed = false;
        const SERVICE_NOTIFYW& n = self->notice;
        if (n.dwNotificationStatus != ERROR_SUCCESS) {
            self->deleted = true;  // the service is marked for deletion: no more notices come
            return;
        }
        if (n.dwNotificationTriggered & service_notify::kDeleted) self->deleted = true;
        // The receiver runs on the watch's thread, so a slow one delays the next subscription.
        self->receiver(n.dwNotificationTriggered, fromProcessStatus(n.ServiceStatus));
    }

    // Empty on purpose: running it is what makes SleepEx return, so that run() looks at stopping
    // again.
    static void CALLBACK onStop(ULONG_PTR) {}

    static DWORD WINAPI entry(void* self) {
        static_cast<Impl*>(self)->run();
        return 0;
    }

    void run() {
        while (!stopping.load()) {
            if (!armed && !deleted) {
                // Reset for each subscription, since the system wrote the previous result into it.
                notice = SERVICE_NOTIFYW{};
                notice.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
                notice.pfnNotifyCallback = &Impl::onNotice;
                notice.pContext = this;
                // A failed subscription is not reported: the watch idles until stopped.
                armed =
                    ::NotifyServiceStatusChangeW(service.impl_->handle.get(), mask, &notice) == ERROR_SUCCESS;
                if (!armed) deleted = true;
            }
            ::SleepEx(INFINITE, TRUE);
        }
        // Closing the handle ends a pending subscription; its notice is never delivered after this.
        service = ServiceHandle();
        // Runs APCs that are already queued while Impl still exists; the loop ends when a zero
        // wait finds none.
        while (::SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
        }
    }
};

ServiceStatusWatch::ServiceStatusWatch(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

ServiceStatusWatch::~ServiceStatusWatch() {
    // The flag must be set before the APC is queued, or the thread could wake, see false and sleep
    // again with nothing left to wake it. The wait that follows keeps Impl alive until the thread
    // has ended, so the receiver must not destroy its own watch.
    impl_->stopping.store(true);
    ::QueueUserAPC(&Impl::onStop, impl_->thread, 0);
    ::WaitForSingleObject(impl_->thread, INFINITE);
    ::CloseHandle(impl_->thread);
}

ServiceResult<std::unique_ptr<ServiceStatusWatch>> ServiceStatusWatch::start(ServiceHandle service,
                                                                             std::uint32_t mask,
                                                                             Receiver receiver) {
    if (!service.impl_) return {err::kInvalidHandle, nullptr};
    if (mask == 0 || !receiver) return {err::kInvalidParameter, nullptr};
    // The fields are filled before the thread is created, because it may read them at once. Impl
    // stays at the same address when its unique_ptr moves into the watch, so the thread's raw
    // pointer remains valid.
    auto impl = std::make_unique<Impl>();
    impl->service = std::move(service);
    impl->mask = mask;
    impl->receiver = std::move(receiver);
    // A thread of the system's own: the stop reaches it as an APC, which needs its handle.
    impl->thread = ::CreateThread(nullptr, 0, &Impl::entry, impl.get(), 0, nullptr);
    if (impl->thread == nullptr) return {::GetLastError(), nullptr};
    return {err::kSuccess, std::make_unique<ServiceStatusWatch>(std::move(impl))};
}

// ---- The service's side

namespace {

struct Dispatched {
    std::mutex lock;
    bool called = false;
    ServiceMainFunction serviceMain;
    // Each registration's handler lives for the process: the system may call it until it ends.
    std::list<ServiceControlHandler> handlers;
};

Dispatched& dispatched() {
    // Constructed on first use, with the language guarding against two threads doing so at once.
    static Dispatched state;
    return state;
}

void WINAPI serviceEntry(DWORD count, LPWSTR* vector) {
    std::vector<std::u16string> arguments;
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring_view text(vector[i]);
        arguments.emplace_back(text.begin(), text.end());
    }
    // Called without the lock: the service's main function may run for the whole life of the
    // service, and registerControlHandler() takes the same lock. The member was set before the
    // dispatcher started and does not change afterwards.
    dispatched().serviceMain(arguments);
}

DWORD WINAPI controlEntry(DWORD control, DWORD eventType, void*, void* context) {
    // The context is the list element stored at registration. The event data is not passed on, so
    // handlers see just the control and the event type.
    return (*static_cast<ServiceControlHandler*>(context))(control, eventType);
}

}  // namespace

std::uint32_t runServiceDispatcher(ServiceMainFunction serviceMain) {
    auto& state = dispatched();
    {
        std::lock_guard lock(state.lock);
        // One attempt per process: the flag stays set even if the dispatcher fails, so a second
        // call gets this error.
        if (state.called) return err::kFailedServiceControllerConnect;
        state.called = true;
        state.serviceMain = std::move(serviceMain);
    }
    wchar_t name[] = L"";  // an own-process service: the one entry serves whatever name it has
    SERVICE_TABLE_ENTRYW table[] = {{name, &serviceEntry}, {nullptr, nullptr}};
    // Blocks the calling thread until the service has stopped.
    if (!::StartServiceCtrlDispatcherW(table)) return ::GetLastError();
    return err::kSuccess;
}

ServiceResult<ServiceStatusReporter> ServiceStatusReporter::registerControlHandler(
    std::u16string_view serviceName, ServiceControlHandler handler) {
    auto& state = dispatched();
    ServiceControlHandler* kept = nullptr;
    {
        std::lock_guard lock(state.lock);
        // Stored before registering, because the system may call the handler at once. A list keeps
        // its address fixed when more are added; an entry stays even if the registration fails.
        kept = &state.handlers.emplace_back(std::move(handler));
    }
    const std::wstring name = terminated(serviceName);
    SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), &controlEntry, kept);
    if (handle == nullptr) return {::GetLastError(), {}};
    // The status handle needs no closing, so a plain integer can hold it.
    return {err::kSuccess, ServiceStatusReporter(reinterpret_cast<std::uintptr_t>(handle))};
}

std::uint32_t ServiceStatusReporter::report(const ServiceStatus& status) const {
    if (handle_ == 0) return err::kInvalidHandle;
    // A state for which ofState() yields 0 is refused before it reaches the system.
    if (service_notify::ofState(status.currentState) == 0) return err::kInvalidParameter;
    SERVICE_STATUS s{status.serviceType,
                     status.currentState,
                     status.controlsAccepted,
                     status.win32ExitCode,
                     status.serviceSpecificExitCode,
                     status.checkPoint,
                     status.waitHint};
    if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle_), &s)) return ::GetLastError();
    return err::kSuccess;
}

}  // namespace platform
