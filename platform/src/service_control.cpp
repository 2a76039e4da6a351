/*
 * Puts service manager calls onto a local socket, for the controlling program as well as for the
 * service itself. Handle methods check that the handle is set, then the rights it was opened with,
 * and only then send a request. A status watch passes notifications to its receiver on a thread of
 * its own. On the service's side, runServiceDispatcher() must have published its connection before
 * a control handler can be registered or a status reported; a report of the stopped state ends its
 * control loop.
 */
#include "platform/service_control.h"

#include <mutex>
#include <thread>
#include <utility>

#include "platform/elevation.h"
#include "platform/environment.h"
#include "platform/service_control_wire.h"
#include "platform/text.h"

// The controller's side asks the stand-in daemon one request per connection; a watch and a
// dispatched service each keep a connection of their own.

namespace platform {

namespace wire = service_wire;
namespace err = service_error;

namespace {

// Rights that open() gives without elevation; a single bit outside this mask makes it ask for
// elevation.
constexpr std::uint32_t kManagerReadRights = service_manager_access::kConnect |
                                             service_manager_access::kEnumerateService |
                                             0x00020000;  // READ_CONTROL
// The same kind of mask for openService().
constexpr std::uint32_t kServiceReadRights = service_access::kQueryConfig | service_access::kQueryStatus |
                                             service_access::kInterrogate | 0x00020000 | 0x00000008;

// The answer to one request; its first field is the error number.
ServiceResult<wire::Message> ask(const wire::Message& request) {
    auto connection = wire::Connection::connect(wire::socketPath());
    // Transport failures and unreadable answers both become kControllerUnavailable; other errors
    // are the daemon's own numbers, passed through.
    if (!connection || !connection->send(request)) return {err::kControllerUnavailable, {}};
    auto answer = connection->receive();
    if (!answer || answer->empty()) return {err::kControllerUnavailable, {}};
    const auto error = wire::parseNumber((*answer)[0]);
    if (!error) return {err::kControllerUnavailable, {}};
    // The message keeps its error field, so the payload starts at index 1, which is where
    // askStatus() parses from.
    return {*error, std::move(*answer)};
}

ServiceResult<ServiceStatus> askStatus(const wire::Message& request) {
    auto answer = ask(request);
    if (!answer) return {answer.error, {}};
    const auto status = wire::parseStatus(answer.value, 1);
    // A success without a readable status becomes an error, so callers do not take a default
    // status for a real one.
    if (!status) return {err::kControllerUnavailable, {}};
    return {err::kSuccess, *status};
}

}  // namespace

struct ServiceManager::Impl {
    // Kept on this side and consulted by createService(); the rights are not sent with the
    // requests.
    std::uint32_t rights = 0;
};

struct ServiceHandle::Impl {
    std::string name;  // UTF-8, as the wire carries it
    std::uint32_t rights = 0;

    // True only if every bit of `right` is held: with rights 0x5, holds(0x4) is true and
    // holds(0x6) is false.
    bool holds(std::uint32_t right) const { return (rights & right) == right; }
};

// A default-made or moved-from manager has no Impl, and its methods answer kInvalidHandle.
ServiceManager::ServiceManager() noexcept = default;
ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr must be able to delete it.
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;

ServiceResult<ServiceManager> ServiceManager::open(std::uint32_t rights) {
    if ((rights & ~kManagerReadRights) != 0 && !isElevated()) return {err::kAccessDenied, {}};
    // Only proves that the daemon answers; the connection ends with the call and the manager keeps
    // none.
    if (const auto answer = ask({"hello"}); !answer) return {answer.error, {}};
    auto impl = std::make_unique<Impl>();
    impl->rights = rights;
    return {err::kSuccess, ServiceManager(std::move(impl))};
}

ServiceResult<ServiceHandle> ServiceManager::createService(const ServiceConfig& config,
                                                           std::uint32_t rights) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    // Tests the rights the manager was opened with, so elevation is not asked for again here.
    if ((impl_->rights & service_manager_access::kCreateService) == 0) return {err::kAccessDenied, {}};
    auto answer = ask({"create", utf16ToUtf8(config.name), utf16ToUtf8(config.displayName),
                       utf16ToUtf8(config.imagePath), wire::number(config.startType),
                       wire::number(config.errorControl)});
    if (!answer) return {answer.error, {}};
    auto impl = std::make_unique<ServiceHandle::Impl>();
    impl->name = utf16ToUtf8(config.name);
    impl->rights = rights;
    return {err::kSuccess, ServiceHandle(std::move(impl))};
}

ServiceResult<ServiceHandle> ServiceManager::openService(std::u16string_view name,
                                                         std::uint32_t rights) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    if ((rights & ~kServiceReadRights) != 0 && !isElevated()) return {err::kAccessDenied, {}};
    auto answer = ask({"open", utf16ToUtf8(name)});
    if (!answer) return {answer.error, {}};
    auto impl = std::make_unique<ServiceHandle::Impl>();
    // The handle is just a name and rights, with nothing held open at the daemon. Each later
    // request names the service anew, and the daemon answers for whatever that name means by then.
    impl->name = utf16ToUtf8(name);
    impl->rights = rights;
    return {err::kSuccess, ServiceHandle(std::move(impl))};
}

ServiceHandle::ServiceHandle() noexcept = default;
ServiceHandle::ServiceHandle(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ServiceHandle::~ServiceHandle() = default;
ServiceHandle::ServiceHandle(ServiceHandle&&) noexcept = default;
ServiceHandle& ServiceHandle::operator=(ServiceHandle&&) noexcept = default;

std::uint32_t ServiceHandle::start(std::span<const std::u16string> arguments) const {
    if (!impl_) return err::kInvalidHandle;
    if (!impl_->holds(service_access::kStart)) return err::kAccessDenied;
    wire::Message request{"start", impl_->name};
    // Each argument is a field of its own with its own length, so empty ones and ones with spaces
    // arrive unchanged.
    for (const auto& argument : arguments)
        request.push_back(utf16ToUtf8(argument));
    return ask(request).error;
}

ServiceResult<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    // Stop and interrogate have rights of their own; any other control code falls to
    // kPauseContinue.
    const std::uint32_t right = control == service_control::kStop          ? service_access::kStop
                                : control == service_control::kInterrogate ? service_access::kInterrogate
                                                                           : service_access::kPauseContinue;
    if (!impl_->holds(right)) return {err::kAccessDenied, {}};
    return askStatus({"control", impl_->name, wire::number(control)});
}

ServiceResult<ServiceStatus> ServiceHandle::queryStatus() const {
    if (!impl_) return {err::kInvalidHandle, {}};
    if (!impl_->holds(service_access::kQueryStatus)) return {err::kAccessDenied, {}};
    return askStatus({"query", impl_->name});
}

std::uint32_t ServiceHandle::setFailureActions(const ServiceFailureActions& actions) const {
    if (!impl_) return err::kInvalidHandle;
    if (!impl_->holds(service_access::kChangeConfig)) return err::kAccessDenied;
    wire::Message request{"failure", impl_->name, wire::number(actions.resetPeriodSeconds),
                          utf16ToUtf8(actions.rebootMessage), utf16ToUtf8(actions.command)};
    // Five fixed fields come first, then a type and a delay per action. No count is sent; it
    // follows from the message's size: two actions make 5 + 4 = 9 fields.
    for (const auto& action : actions.actions) {
        request.push_back(wire::number(action.type));
        request.push_back(wire::number(action.delayMs));
    }
    return ask(request).error;
}

std::uint32_t ServiceHandle::setDescription(std::u16string_view description) const {
    if (!impl_) return err::kInvalidHandle;
    if (!impl_->holds(service_access::kChangeConfig)) return err::kAccessDenied;
    return ask({"describe", impl_->name, utf16ToUtf8(description)}).error;
}

std::uint32_t ServiceHandle::remove() const {
    if (!impl_) return err::kInvalidHandle;
    if (!impl_->holds(service_access::kDelete)) return err::kAccessDenied;
    // The handle keeps its name and rights afterwards, so later calls on it are still sent and the
    // daemon answers them.
    return ask({"delete", impl_->name}).error;
}

// ---- Status watch

struct ServiceStatusWatch::Impl {
    ServiceHandle service;
    std::unique_ptr<wire::Connection> connection;  // none when the subscription failed: idle
    Receiver receiver;
    std::thread thread;

    // Runs on the watch's thread until the connection ends or a message is not a well-formed
    // notification. After that the watch stays silent; it does not reconnect.
    void run() {
        while (auto message = connection->receive()) {
            if (message->size() < 2 || (*message)[0] != "notify") break;
            const auto value = wire::parseNumber((*message)[1]);
            // "notify" and the value take fields 0 and 1, so the eight status fields start at 2
            // and a usable message has at least ten.
            const auto status = wire::parseStatus(*message, 2);
            if (!value || !status) break;
            // The receiver runs on this thread and must not destroy the watch: the destructor
            // would then join its own thread.
            receiver(*value, *status);
        }
    }
};

ServiceStatusWatch::ServiceStatusWatch(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

ServiceStatusWatch::~ServiceStatusWatch() {
    // A connection exists exactly when a thread was started. Shutting it down wakes the blocked
    // receive() so that the join can finish, and the descriptor is closed only after that, with
    // Impl. Once the destructor returns, the receiver is not called again.
    if (impl_->connection) {
        impl_->connection->shutdown();
        impl_->thread.join();
    }
}

ServiceResult<std::unique_ptr<ServiceStatusWatch>> ServiceStatusWatch::start(ServiceHandle service,
                                                                             std::uint32_t mask,
                                                                             Receiver receiver) {
    // The checks come before any connection is made, so a refused call leaves nothing to undo.
    if (!service.impl_) return {err::kInvalidHandle, nullptr};
    if (mask == 0 || !receiver) return {err::kInvalidParameter, nullptr};
    if (!service.impl_->holds(service_access::kQueryStatus)) return {err::kAccessDenied, nullptr};
    auto impl = std::make_unique<Impl>();
    impl->receiver = std::move(receiver);
    impl->connection = wire::Connection::connect(wire::socketPath());
    if (impl->connection) {
        const bool sent = impl->connection->send({"watch", service.impl_->name, wire::number(mask)});
        const auto answer = sent ? impl->connection->receive() : std::nullopt;
        const auto error = answer && !answer->empty() ? wire::parseNumber((*answer)[0]) : std::nullopt;
        // Without a readable answer the watch is left idle and start() still succeeds; an error
        // number sent by the daemon fails the call.
        if (!error)
            impl->connection.reset();
        else if (*error != err::kSuccess)
            return {*error, nullptr};
    }
    // Moved only now, because the request above still needed the name from it.
    impl->service = std::move(service);
    // Started last, when the receiver and connection are in place. The raw pointer stays good
    // because moving the unique_ptr into the watch does not move the Impl itself.
    if (impl->connection) impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    return {err::kSuccess, std::make_unique<ServiceStatusWatch>(std::move(impl))};
}

// ---- The service's side

namespace {

// The one dispatched service of the process.
struct Dispatched {
    // Guards the members below. It is not held while a handler runs or a message is sent.
    std::mutex lock;
    bool called = false;                           // runServiceDispatcher runs once per process
    std::shared_ptr<wire::Connection> connection;  // while the dispatcher runs
    // Empty until the service registers one; a later registration replaces it.
    ServiceControlHandler handler;
};

Dispatched& dispatched() {
    static Dispatched state;
    return state;
}

// Hands out a shared copy, so a sender's connection lives on even if the dispatcher drops its own
// meanwhile.
std::shared_ptr<wire::Connection> dispatchedConnection() {
    auto& state = dispatched();
    std::lock_guard lock(state.lock);
    return state.connection;
}

void serveControls(wire::Connection& connection) {
    auto& state = dispatched();
    while (auto message = connection.receive()) {
        // Messages of another kind or too short are passed over without a reply, and the loop goes
        // on.
        if (message->size() < 3 || (*message)[0] != "control") continue;
        const auto control = wire::parseNumber((*message)[1]);
        const auto eventType = wire::parseNumber((*message)[2]);
        // Copied out so that the handler runs without the lock; it may call report(), which takes
        // the same lock and would otherwise deadlock.
        ServiceControlHandler handler;
        {
            std::lock_guard lock(state.lock);
            handler = state.handler;
        }
        // This stays the reply while no handler is registered or when a number cannot be read, so
        // the daemon is not left without an answer to its control.
        std::uint32_t result = err::kServiceCannotAcceptControl;
        if (handler && control && eventType) result = handler(*control, *eventType);
        connection.send({"reply", wire::number(result)});
    }
}

}  // namespace

std::uint32_t runServiceDispatcher(ServiceMainFunction serviceMain) {
    auto& state = dispatched();
    {
        std::lock_guard lock(state.lock);
        if (state.called) return err::kFailedServiceControllerConnect;
        // Set before anything can fail, so a failed first call also uses up the process's one
        // chance.
        state.called = true;
    }
    if (!getEnvironment(wire::kMarkerSetting)) return err::kFailedServiceControllerConnect;
    // Cleared once seen, so that programs the service starts later do not inherit the marker.
    setEnvironment(wire::kMarkerSetting, std::nullopt);
    std::shared_ptr<wire::Connection> connection = wire::Connection::connect(wire::socketPath());
    if (!connection || !connection->send({"dispatch"})) return err::kFailedServiceControllerConnect;
    const auto answer = connection->receive();
    // Success is "0" followed by at least one argument: {"0", "a", "b"} hands "a" and "b" to the
    // service's main function.
    if (!answer || answer->size() < 2 || (*answer)[0] != "0") return err::kFailedServiceControllerConnect;

    std::vector<std::u16string> arguments;
    for (std::size_t i = 1; i < answer->size(); ++i)
        arguments.push_back(utf8ToUtf16((*answer)[i]));
    {
        // Published before the entry thread starts, because registerControlHandler() fails while
        // no connection is set.
        std::lock_guard lock(state.lock);
        state.connection = connection;
    }
    // Capturing locals by reference holds only because the thread is joined before this function
    // returns.
    std::thread entry([&serviceMain, &arguments] { serviceMain(arguments); });
    // Controls are served on the calling thread until reading ends, through a stopped report or a
    // lost connection. The join then still waits for the service's main function to return.
    serveControls(*connection);
    entry.join();
    {
        std::lock_guard lock(state.lock);
        // From here on report() answers kInvalidHandle.
        state.connection.reset();
    }
    return err::kSuccess;
}

ServiceResult<ServiceStatusReporter> ServiceStatusReporter::registerControlHandler(
    std::u16string_view serviceName, ServiceControlHandler handler) {
    (void)serviceName;  // an own-process service: the process's one service, whatever its name
    auto& state = dispatched();
    std::lock_guard lock(state.lock);
    if (!state.connection) return {err::kServiceDoesNotExist, {}};
    state.handler = std::move(handler);
    // The 1 only marks the reporter as registered; report() tests it against 0 and nothing else.
    return {err::kSuccess, ServiceStatusReporter(1)};
}

std::uint32_t ServiceStatusReporter::report(const ServiceStatus& status) const {
    if (handle_ == 0) return err::kInvalidHandle;
    // A state that maps to no notification bit is refused before anything is sent.
    if (service_notify::ofState(status.currentState) == 0) return err::kInvalidParameter;
    auto connection = dispatchedConnection();
    if (!connection) return err::kInvalidHandle;
    wire::Message message{"status"};
    ServiceStatus reported = status;
    // The caller's process id is not passed on, but its field is still sent, since a status has a
    // fixed count of fields.
    reported.processId = 0;
    wire::appendStatus(message, reported);
    // The stopped status goes out before reading is shut down, so the dispatcher's loop does not
    // end ahead of the report.
    if (!connection->send(message)) return err::kInvalidHandle;
    // The stopped service gets no more controls: the dispatcher may end.
    if (status.currentState == service_state::kStopped) connection->shutdownReading();
    return err::kSuccess;
}

}  // namespace platform
