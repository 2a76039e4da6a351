/*
 * Runs services as child processes and answers clients over message connections, with the
 * registry's services key holding each service's settings and running_ its live state. A
 * connection enters at serve(), which answers requests one by one or hands the connection to
 * dispatch() for a service's own program or to watch() for a subscriber. start() launches the
 * program, then waits for dispatch() to attach its connection, while a worker in awaitEnd() waits
 * for the process to end and may lead to a restart or a deletion. lock_ guards the shared state,
 * and changed_ wakes the waiting threads when that state changes. shutdown() has to finish before
 * the object is destroyed, because it is what joins the workers.
 */
#include "controller.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "image_path.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace svcctl {

namespace {

namespace wire = platform::service_wire;
namespace err = platform::service_error;
namespace state = platform::service_state;
namespace notify = platform::service_notify;
using platform::RegistryKey;
using platform::ServiceStatus;

// Relative to the local machine root, under which the constructor opens it.
constexpr std::u16string_view kServicesPath = u"SYSTEM\\CurrentControlSet\\Services";
constexpr auto kConnectTimeout = std::chrono::seconds(30);  // as long as Windows waits for a dispatcher
// Limits the wait for one reply; the wait for an earlier control to the same service to finish is
// not counted.
constexpr auto kControlTimeout = std::chrono::seconds(30);
// One period for all the processes together, counted from when the shutdown controls have been
// sent and answered or given up.
constexpr auto kShutdownTimeout = std::chrono::seconds(20);
constexpr std::uint32_t kInvalidName = 123;          // ERROR_INVALID_NAME
constexpr std::uint32_t kShutdownInProgress = 1115;  // ERROR_SHUTDOWN_IN_PROGRESS

// Folds ASCII letters only, so "Spooler" and "SPOOLER" give the same running_ key, while names
// that differ in the case of an accented letter stay distinct. Lookup in the registry and in
// running_ must use this same folding, or one service could get two entries.
std::u16string folded(std::u16string_view name) {
    std::u16string upper(name);
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return upper;
}

std::u16string wide(const std::string& text) {
    return platform::utf8ToUtf16(text);
}

// Puts the error first and the status fields after it. control() and query() use this form for
// failures too, so the reply has the same shape whatever the error.
Controller::Message withStatus(std::uint32_t error, const ServiceStatus& status) {
    Controller::Message message{wire::number(error)};
    wire::appendStatus(message, status);
    return message;
}

// FailureActions as Windows stores it: the 32-bit SERVICE_FAILURE_ACTIONS (reset period, three
// zero pointers around the count), then each action's type and delay.
std::vector<std::uint8_t> encodeActions(std::uint32_t reset,
                                        const std::vector<platform::ServiceFailureAction>& actions) {
    // The result is 20 bytes of header and 8 for each action, so two actions give 36 bytes.
    // decodeActions() relies on these offsets: the reset period at 0, the count at 12, the first
    // action at 20.
    std::vector<std::uint8_t> data;
    // Lowest byte first: 1000 (0x3E8) is stored as E8 03 00 00.
    auto put = [&data](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(reset);
    put(0);
    put(0);
    put(static_cast<std::uint32_t>(actions.size()));
    put(0);
    for (const auto& action : actions) {
        put(action.type);
        put(action.delayMs);
    }
    return data;
}

// Reads back what encodeActions() writes, but also copes with a value that something else put in
// the registry.
platform::ServiceFailureActions decodeActions(const std::vector<std::uint8_t>& data) {
    // Does no bounds check of its own; the size tests below must come before each use.
    auto get = [&data](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
        return value;
    };
    platform::ServiceFailureActions actions;
    // Too short for the header: no actions and a default reset period, which onFailure() treats as
    // no restart.
    if (data.size() < 20) return actions;
    actions.resetPeriodSeconds = get(0);
    const std::uint32_t count = get(12);
    // The stored count is limited by the bytes really there. With a count of 2 and 30 bytes, the
    // first action needs 28 and is read, the second needs 36 and is dropped.
    for (std::size_t i = 0; i < count && 20 + 8 * i + 8 <= data.size(); ++i)
        actions.actions.push_back({get(20 + 8 * i), get(24 + 8 * i)});
    return actions;
}

}  // namespace

// The live state of one service, guarded by lock_. It is held by shared_ptr because workers,
// dispatch() and watch() go on using it after deleteNow() has taken it out of running_.
struct Controller::Service {
    std::string name;  // as the key spells it
    ServiceStatus status;
    std::vector<Watcher> watchers;
    // A thread that let go of lock_ compares this with the number it remembered, to tell whether
    // the fields still speak of its own start.
    std::uint64_t generation = 0;  // one per start
    pid_t pid = 0;
    // Set by start() and cleared only by awaitEnd(), so it stays true for a moment after the
    // process has really ended.
    bool processAlive = false;
    std::vector<std::string> startArguments;  // the name and the start's arguments
    std::shared_ptr<Connection> channel;      // the dispatcher's, of this generation
    // Kept apart from channel, which stays set after the connection closes so that start() can
    // still see that the program once connected.
    bool channelOpen = false;
    // Separates an orderly end from a failure when awaitEnd() judges how the process went.
    bool reportedStopped = false;
    // One control at a time, since there is a single reply slot.
    bool controlBusy = false;
    // Empty while a control waits for its answer.
    std::optional<std::uint32_t> reply;
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point lastFailure;
    // Once set, it bars new starts and a second delete; the registry key stays until the process
    // has ended.
    bool deletePending = false;
};

// Opens the services key, creating it where needed, and throws when that fails, so a constructed
// Controller has a usable key.
Controller::Controller(Note note) : note_(std::move(note)) {
    auto key = RegistryKey::root(platform::RegistryRoot::kLocalMachine)
                   .create(kServicesPath, platform::registry_access::kAllAccess);
    if (!key)
        throw std::runtime_error("cannot open the services key for writing: error " +
                                 std::to_string(key.error));
    services_ = std::move(key.value);
}

// Joins nothing. A std::thread destroyed while still joinable ends the program, so shutdown() must
// have emptied workers_ first.
Controller::~Controller() = default;

// Blocks until the connection is done. "dispatch" and "watch" take the connection over for the
// rest of its life, so they return from here rather than read another request.
void Controller::serve(const std::shared_ptr<Connection>& connection) {
    const auto peer = connection->peer();
    while (auto request = connection->receive()) {
        if (request->empty()) return;
        const std::string& verb = (*request)[0];
        if (verb == "dispatch") return dispatch(connection, peer);
        if (verb == "watch") {
            // The size test also guards the access to the name below, as both are only used when
            // the mask was parsed.
            const auto mask = request->size() == 3 ? wire::parseNumber((*request)[2]) : std::nullopt;
            if (!mask || *mask == 0) {
                connection->send({wire::number(err::kInvalidParameter)});
                return;
            }
            return watch((*request)[1], *mask, connection);
        }
        // The daemon ends its clients' connections once asked to shut down: the answer goes out first.
        if (verb == "shutdown" && mayChange(peer)) {
            connection->send({wire::number(err::kSuccess)});
            requestShutdown();
            return;
        }
        // A failed send means that the client has gone, so there is no point in reading on.
        if (!connection->send(answer(*request, connection, peer))) return;
    }
}

// Allows the user the daemon runs as, and root. A peer whose identity is not known may change
// nothing.
bool Controller::mayChange(const std::optional<Connection::Peer>& peer) {
    return peer && (peer->userId == ::getuid() || peer->userId == 0);
}

Controller::Message Controller::answer(const Message& request, const std::shared_ptr<Connection>&,
                                       std::optional<Connection::Peer> peer) {
    // The order of the tests sets the rights: "hello", "open" and "query" are answered for
    // everyone, and what follows the test of allowed is for permitted peers.
    const std::string& verb = request[0];
    if (verb == "hello") return {wire::number(err::kSuccess)};
    const bool allowed = mayChange(peer);
    if (verb == "shutdown") return {wire::number(err::kAccessDenied)};  // an allowed one never reaches here
    // Must come before request[1] is read, and it also makes begin() + 2 valid for a "start"
    // without arguments.
    if (request.size() < 2) return {wire::number(err::kInvalidParameter)};
    const std::string& name = request[1];
    if (verb == "open") {
        std::lock_guard lock(lock_);
        return {wire::number(storedName(name) ? err::kSuccess : err::kServiceDoesNotExist)};
    }
    if (verb == "query") return query(name);
    if (!allowed) return {wire::number(err::kAccessDenied)};
    if (verb == "create") return {wire::number(create(request))};
    if (verb == "start")
        return {wire::number(start(name, std::vector<std::string>(request.begin() + 2, request.end())))};
    if (verb == "control" && request.size() == 3) {
        const auto code = wire::parseNumber(request[2]);
        // The shutdown control is kept for shutdown(), which calls control() directly and so does
        // not pass this test.
        if (!code || *code == platform::service_control::kShutdown)
            return withStatus(err::kInvalidParameter, {});
        return control(name, *code);
    }
    if (verb == "failure") return {wire::number(setFailureActions(request))};
    if (verb == "describe" && request.size() == 3) return {wire::number(setDescription(name, request[2]))};
    if (verb == "delete") return {wire::number(remove(name))};
    return {wire::number(err::kInvalidParameter)};
}

platform::RegistryResult<RegistryKey> Controller::openKey(const std::string& name) const {
    return services_.open(wide(name), platform::registry_access::kAllAccess);
}

// Finds the key by comparing folded names one by one and returns the key's own spelling, so a
// request for "myservice" may yield "MyService". Callers hold lock_, which keeps the enumeration
// index steady against this object's own creates and deletes.
std::optional<std::string> Controller::storedName(const std::string& name) const {
    const std::u16string wanted = folded(wide(name));
    for (std::uint32_t i = 0;; ++i) {
        const auto subKey = services_.enumSubKey(i);
        if (!subKey) return std::nullopt;
        if (folded(subKey.value) != wanted) continue;
        const auto key = services_.open(subKey.value, platform::registry_access::kQueryValue);
        // A key without a program (the event log's, say) is no service of ours.
        if (!key || !key.value.queryValue(u"ImagePath")) return std::nullopt;
        return platform::utf16ToUtf8(subKey.value);
    }
}

// Makes the entry on first use, so a service that was never started still has a status to query
// and a place for watchers. Call it with lock_ held and a name from storedName(), since that
// spelling is kept as the entry's name.
std::shared_ptr<Controller::Service> Controller::runtime(const std::string& storedName) {
    auto& slot = running_[folded(wide(storedName))];
    if (!slot) {
        slot = std::make_shared<Service>();
        slot->name = storedName;
    }
    return slot;
}

// Sends a watcher only values in its mask, and not the same value twice running: three
// start-pending reports with rising checkpoints give one message. A value of 0 matches no mask and
// goes to nobody. Needs lock_.
void Controller::notifyWatchers(Service& service, std::uint32_t value) {
    Message message{"notify", wire::number(value)};
    wire::appendStatus(message, service.status);
    for (auto& watcher : service.watchers) {
        if ((watcher.mask & value) == 0 || watcher.last == value) continue;
        watcher.last = value;
        watcher.connection->send(message);
    }
}

// Stores the status before telling the watchers, as the message is built from the stored one, then
// wakes the threads waiting on changed_.
void Controller::setStatus(Service& service, const ServiceStatus& status) {
    service.status = status;
    notifyWatchers(service, notify::ofState(status.currentState));
    changed_.notify_all();
}

std::uint32_t Controller::create(const Message& request) {
    if (request.size() != 6) return err::kInvalidParameter;
    const std::string& name = request[1];
    const auto startType = wire::parseNumber(request[4]);
    const auto errorControl = wire::parseNumber(request[5]);
    // A separator would make the name a path to a deeper key instead of one key under services_.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) return kInvalidName;
    if (request[3].empty() || !startType || !errorControl ||
        *startType < platform::service_start::kAutomatic || *startType > platform::service_start::kDisabled)
        return err::kInvalidParameter;
    std::lock_guard lock(lock_);
    // A service marked for deletion still has its key, so its name cannot be used again until its
    // process ends.
    if (const auto stored = storedName(name))
        return runtime(*stored)->deletePending ? err::kServiceMarkedForDelete : err::kServiceExists;
    auto key = services_.create(wide(name), platform::registry_access::kAllAccess);
    if (!key) return key.error;
    const std::u16string display = request[2].empty() ? wide(name) : wide(request[2]);
    // A braced list is evaluated from left to right, so the values are written in the order shown;
    // the loop then returns the first error.
    for (std::uint32_t error :
         {key.value.setDword(u"Type", platform::kServiceOwnProcess), key.value.setDword(u"Start", *startType),
          key.value.setDword(u"ErrorControl", *errorControl), key.value.setString(u"DisplayName", display),
          key.value.setString(u"ObjectName", u"LocalSystem"),
          // Last: the program's value is what makes the key a service.
          key.value.setString(u"ImagePath", wide(request[3]), true, platform::registry_type::kExpandSz)})
        if (error != err::kSuccess) return error;
    return err::kSuccess;
}

// Returns success as soon as the program's dispatcher has connected, which does not yet mean that
// the service reports itself running. It may block for up to kConnectTimeout, but gives up lock_
// while it waits.
std::uint32_t Controller::start(const std::string& name, std::vector<std::string> arguments) {
    std::unique_lock lock(lock_);
    if (shuttingDown_) return kShutdownInProgress;
    const auto stored = storedName(name);
    if (!stored) return err::kServiceDoesNotExist;
    const auto key = openKey(*stored);
    if (!key) return err::kServiceDoesNotExist;
    if (const auto type = key.value.getDword(u"Start");
        type && type.value == platform::service_start::kDisabled)
        return err::kServiceDisabled;
    const auto service = runtime(*stored);
    if (service->deletePending) return err::kServiceMarkedForDelete;
    // Both tests are needed: a program may report itself stopped while its process is still alive,
    // and a new start must wait for that process to end.
    if (service->processAlive || service->status.currentState != state::kStopped)
        return err::kServiceAlreadyRunning;
    const auto image = key.value.getString(
        u"ImagePath", platform::registry_restrict::kSz | platform::registry_restrict::kExpandSz);
    // The first word is the program, the others its fixed arguments. The arguments of this start
    // are not put on the command line; dispatch() sends them in its welcome.
    const std::vector<std::string> words =
        image ? splitImagePath(platform::utf16ToUtf8(image.value)) : std::vector<std::string>{};
    if (words.empty()) return err::kFileNotFound;

    platform::ChildOptions options;
    options.workingFolder = "/";
    std::uint32_t error = 0;
    // The marker reaches this child alone: every start runs under lock_.
    platform::setEnvironment(wire::kMarkerSetting, *stored);
    auto child = platform::ChildProcess::start(
        words[0], std::span<const std::string>(words.data() + 1, words.size() - 1), options, &error);
    platform::setEnvironment(wire::kMarkerSetting, std::nullopt);
    if (!child) return error;

    // lock_ has been held since before the child was launched, so a child that connects at once
    // waits in dispatch() until its pid and generation are recorded here.
    const std::uint64_t generation = ++service->generation;
    service->pid = static_cast<pid_t>(child->id());
    service->processAlive = true;
    service->channel.reset();
    service->channelOpen = false;
    service->reportedStopped = false;
    service->startArguments = {*stored};
    service->startArguments.insert(service->startArguments.end(), arguments.begin(), arguments.end());
    setStatus(*service,
              ServiceStatus{platform::kServiceOwnProcess, state::kStartPending, 0, 0, 0, 0, 0, child->id()});
    // std::function needs a callable that can be copied, hence the process in a shared_ptr. The
    // worker waits for the process without lock_, and awaitEnd() takes the lock afterwards.
    spawnWorker(
        [this, service, generation, process = std::make_shared<platform::ChildProcess>(std::move(*child))] {
            process->wait();
            awaitEnd(service, generation);
        });

    // Waiting releases lock_, which dispatch() needs to attach the channel and awaitEnd() to
    // report an early end.
    const bool settled = changed_.wait_for(lock, kConnectTimeout, [&] {
        return service->generation != generation || service->channel || !service->processAlive ||
               shuttingDown_;
    });
    // Tested before processAlive, so a program that connected and has already finished still
    // counts as started.
    if (service->generation == generation && service->channel) return err::kSuccess;
    if (settled && !service->processAlive) return err::kProcessAborted;
    // The program runs but did not connect in time, or a shutdown cut the wait short. Its worker
    // sees the end and sets the stopped status.
    if (service->generation == generation && service->processAlive) ::kill(service->pid, SIGKILL);
    return err::kServiceRequestTimeout;
}

void Controller::dispatch(const std::shared_ptr<Connection>& connection,
                          std::optional<Connection::Peer> peer) {
    // Serves the connection of a service's own program: finds which service it belongs to, then
    // reads its reports until it closes.
    std::shared_ptr<Service> service;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        // The peer's process id must be that of the process start() launched, so a connection from
        // a child of that process is refused. The channel test allows one dispatcher connection
        // for each start.
        for (auto& [key, candidate] : running_)
            if (peer && candidate->processAlive && !candidate->channel &&
                static_cast<std::uint32_t>(candidate->pid) == peer->processId)
                service = candidate;
        if (!service) {
            connection->send({wire::number(err::kFailedServiceControllerConnect)});
            return;
        }
        generation = service->generation;
        service->channel = connection;
        service->channelOpen = true;
        // The welcome is the error number, the service name and then the start's arguments:
        // starting "demo" with "-v" sends success, "demo", "-v".
        Message welcome{wire::number(err::kSuccess)};
        welcome.insert(welcome.end(), service->startArguments.begin(), service->startArguments.end());
        connection->send(welcome);
        changed_.notify_all();
    }
    // Reads without lock_, so that controls, queries and other services go on while the program is
    // silent.
    while (auto message = connection->receive()) {
        std::lock_guard lock(lock_);
        // The generation can move on when a program reported itself stopped, its process ended and
        // a new start came before this connection was read to its end. What is left then belongs
        // to the old run and must not touch the new one.
        if (message->empty() || service->generation != generation) break;
        if ((*message)[0] == "status") {
            auto status = wire::parseStatus(*message, 1);
            if (!status || notify::ofState(status->currentState) == 0) continue;
            // The process id comes from the daemon's own record, whatever the program reported.
            status->processId = service->processAlive ? static_cast<std::uint32_t>(service->pid) : 0;
            if (status->currentState == state::kStopped) service->reportedStopped = true;
            setStatus(*service, *status);
        } else if ((*message)[0] == "reply" && message->size() == 2) {
            // An unreadable reply still fills the slot, so control() gets an error at once and
            // does not wait for its timeout.
            service->reply = wire::parseNumber((*message)[1]).value_or(err::kInvalidParameter);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(lock_);
    // A newer start has its own channel, and its flag must not be cleared from here. For the
    // current start this lets awaitEnd() go on.
    if (service->generation == generation) service->channelOpen = false;
    changed_.notify_all();
}

// Runs on the worker that start() spawned, after the process has ended, and settles the final
// status, the restart and a pending deletion.
void Controller::awaitEnd(std::shared_ptr<Service> service, std::uint64_t generation) {
    std::unique_lock lock(lock_);
    // Needs no generation test: start() refuses while processAlive is set, so no newer start can
    // exist before this line.
    service->processAlive = false;
    changed_.notify_all();
    // Every report the program sent before it ended is read before its end is judged.
    changed_.wait(lock, [&] { return service->generation != generation || !service->channelOpen; });
    // A new start can slip in during the wait above if the service had reported itself stopped;
    // the fields are then that start's.
    if (service->generation != generation) return;
    service->pid = 0;
    ServiceStatus status = service->status;
    status.processId = 0;
    if (!service->reportedStopped) {
        // The program ended without reporting a stop, so its last status, perhaps running, is
        // replaced by stopped with an abort error. This also covers a program killed because it
        // never connected.
        status =
            ServiceStatus{platform::kServiceOwnProcess, state::kStopped, 0, err::kProcessAborted, 0, 0, 0, 0};
        setStatus(*service, status);
        if (!shuttingDown_ && !service->deletePending) onFailure(*service);
    } else {
        // Only the process id changes. The program's own report of the stop already went to the
        // watchers, so setStatus() is not used again.
        service->status = status;
    }
    if (service->deletePending) deleteNow(*service);
    changed_.notify_all();
}

// Counts the failure and plans the restart that the stored actions ask for. Called with lock_
// held, which spawnWorker() needs as well.
void Controller::onFailure(Service& service) {
    const auto now = std::chrono::steady_clock::now();
    platform::ServiceFailureActions actions;
    // Read anew at each failure, so changed actions apply without a restart of the daemon. A
    // missing key or value leaves the list empty, which means no restart.
    if (const auto key = openKey(service.name))
        if (const auto stored = key.value.queryValue(u"FailureActions"))
            actions = decodeActions(stored.value.data);
    // The time runs from the last failure, not the first. With a reset period of 60 seconds,
    // failures at 0, 50 and 100 seconds count as 1, 2 and 3, while one at 170 counts as 1 again.
    if (service.failures > 0 && now - service.lastFailure > std::chrono::seconds(actions.resetPeriodSeconds))
        service.failures = 0;
    ++service.failures;
    service.lastFailure = now;
    const std::string failure = "failure " + std::to_string(service.failures);
    // Failure n uses action n. With two restart actions of 1000 and 5000 ms, the first failure
    // waits 1 second, the second 5, and a third brings no restart.
    if (service.failures > actions.actions.size() ||
        actions.actions[service.failures - 1].type != platform::service_action::kRestart) {
        note_("no restart of " + service.name + " (" + failure + ")");
        return;
    }
    const auto delay = std::chrono::milliseconds(actions.actions[service.failures - 1].delayMs);
    note_("restart of " + service.name + " in " + std::to_string(delay.count()) + " ms (" + failure + ")");
    // Captures the name, not the Service, because the entry may be deleted during the delay;
    // start() then looks the service up afresh.
    spawnWorker([this, name = service.name, delay] {
        {
            std::unique_lock lock(lock_);
            // A shutdown ends the delay early and drops the restart. The block gives lock_ back
            // before start() takes it.
            if (changed_.wait_for(lock, delay, [this] { return shuttingDown_; })) return;
        }
        // If a client started the service during the delay, this returns the already running error
        // and changes nothing.
        const std::uint32_t error = start(name, {});
        note_("restarted " + name + ": error " + std::to_string(error));
    });
}

Controller::Message Controller::control(const std::string& name, std::uint32_t code) {
    std::unique_lock lock(lock_);
    const auto stored = storedName(name);
    if (!stored) return withStatus(err::kServiceDoesNotExist, {});
    // The shared_ptr keeps the entry alive while the waits below release lock_, as deleteNow() may
    // erase it from running_ meanwhile.
    const auto shared = runtime(*stored);
    Service& service = *shared;
    namespace accept = platform::service_accept;
    namespace ctl = platform::service_control;
    if (code < ctl::kStop || code > ctl::kShutdown) return withStatus(err::kInvalidParameter, service.status);
    if (service.status.currentState == state::kStopped || !service.channelOpen)
        return withStatus(err::kServiceNotActive, service.status);
    if (service.status.currentState == state::kStartPending ||
        service.status.currentState == state::kStopPending)
        return withStatus(err::kServiceCannotAcceptControl, service.status);
    // Interrogate needs no accepted bit, so the test below passes for it in any state that got
    // this far. Codes not named here are treated like pause and continue.
    const std::uint32_t needed = code == ctl::kStop          ? accept::kStop
                                 : code == ctl::kShutdown    ? accept::kShutdown
                                 : code == ctl::kInterrogate ? 0
                                                             : accept::kPauseContinue;
    if ((service.status.controlsAccepted & needed) != needed)
        return withStatus(err::kInvalidServiceControl, service.status);

    // A second caller queues here, or it would clear the first one's reply slot.
    changed_.wait(lock, [&] { return !service.controlBusy; });
    service.controlBusy = true;
    service.reply.reset();
    const auto channel = service.channel;
    const std::uint64_t generation = service.generation;
    channel->send({"control", wire::number(code), "0"});
    // Also ends when the connection closes or the service is started anew, as no reply to this
    // control can come then.
    changed_.wait_for(lock, kControlTimeout, [&] {
        return service.reply.has_value() || !service.channelOpen || service.generation != generation;
    });
    service.controlBusy = false;
    changed_.notify_all();
    // A connection that closed without a reply gives the same timeout error as a silent program.
    if (!service.reply) return withStatus(err::kServiceRequestTimeout, service.status);
    // Status reports and replies travel on one connection and are read in order, so this status
    // includes whatever the program reported before it replied.
    return withStatus(*service.reply, service.status);
}

Controller::Message Controller::query(const std::string& name) {
    std::lock_guard lock(lock_);
    const auto stored = storedName(name);
    if (!stored) return withStatus(err::kServiceDoesNotExist, {});
    return withStatus(err::kSuccess, runtime(*stored)->status);
}

// The request holds the verb, name, reset period, reboot message and command, then a type and
// delay for each action; nine fields make two actions.
std::uint32_t Controller::setFailureActions(const Message& request) {
    if (request.size() < 5 || (request.size() - 5) % 2 != 0) return err::kInvalidParameter;
    const auto reset = wire::parseNumber(request[2]);
    if (!reset) return err::kInvalidParameter;
    std::vector<platform::ServiceFailureAction> actions;
    // Everything is parsed before the registry is touched, so a bad pair leaves the old settings
    // in place.
    for (std::size_t i = 5; i < request.size(); i += 2) {
        const auto type = wire::parseNumber(request[i]);
        const auto delay = wire::parseNumber(request[i + 1]);
        if (!type || !delay || *type > platform::service_action::kRunCommand) return err::kInvalidParameter;
        actions.push_back({*type, *delay});
    }
    std::lock_guard lock(lock_);
    const auto stored = storedName(request[1]);
    if (!stored) return err::kServiceDoesNotExist;
    const auto key = openKey(*stored);
    if (!key) return key.error;
    // An empty text removes the value, and a value that was not there counts as removed.
    auto setOrDelete = [&key](std::u16string_view value, const std::string& text) {
        if (text.empty()) {
            const std::uint32_t error = key.value.deleteValue(value);
            return error == platform::registry_error::kFileNotFound ? err::kSuccess : error;
        }
        return key.value.setString(value, wide(text));
    };
    for (std::uint32_t error :
         {key.value.setValue(u"FailureActions", platform::registry_type::kBinary,
                             encodeActions(*reset, actions)),
          setOrDelete(u"RebootMessage", request[3]), setOrDelete(u"FailureCommand", request[4])})
        if (error != err::kSuccess) return error;
    return err::kSuccess;
}

std::uint32_t Controller::setDescription(const std::string& name, const std::string& text) {
    std::lock_guard lock(lock_);
    const auto stored = storedName(name);
    if (!stored) return err::kServiceDoesNotExist;
    const auto key = openKey(*stored);
    if (!key) return key.error;
    if (text.empty()) {
        const std::uint32_t error = key.value.deleteValue(u"Description");
        return error == platform::registry_error::kFileNotFound ? err::kSuccess : error;
    }
    return key.value.setString(u"Description", wide(text));
}

// Deletes at once when no process is alive. Otherwise it only marks the service, without stopping
// it, and awaitEnd() deletes it when the process ends.
std::uint32_t Controller::remove(const std::string& name) {
    std::lock_guard lock(lock_);
    const auto stored = storedName(name);
    if (!stored) return err::kServiceDoesNotExist;
    const auto service = runtime(*stored);
    if (service->deletePending) return err::kServiceMarkedForDelete;
    service->deletePending = true;
    if (service->processAlive)
        notifyWatchers(*service, notify::kDeletePending);
    else
        deleteNow(*service);
    return err::kSuccess;
}

// Needs lock_ and a caller that holds its own shared_ptr to the service: the erase at the end
// drops the map's reference, and the argument would otherwise be destroyed.
void Controller::deleteNow(Service& service) {
    services_.deleteTree(wide(service.name));
    notifyWatchers(service, notify::kDeleted);
    // Its watchers keep the entry until they go; a new service of that name starts afresh.
    running_.erase(folded(wide(service.name)));
}

// Subscribes the connection to the states in the mask and then blocks until the client closes it.
void Controller::watch(const std::string& name, std::uint32_t mask,
                       const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Service> service;
    {
        std::lock_guard lock(lock_);
        const auto stored = storedName(name);
        if (!stored) {
            connection->send({wire::number(err::kServiceDoesNotExist)});
            return;
        }
        service = runtime(*stored);
        // Sent under lock_ before the watcher is added, so the client gets this answer ahead of
        // its first notification.
        connection->send({wire::number(err::kSuccess)});
        service->watchers.push_back({connection, mask, 0});
        // The current state at once, as Windows delivers it at subscription.
        notifyWatchers(*service, notify::ofState(service->status.currentState));
    }
    // Whatever the client sends is ignored; the loop only waits for the connection to close.
    while (connection->receive()) {
    }
    std::lock_guard lock(lock_);
    // Uses the entry held here, not a new lookup by name, which could find a later service of the
    // same name.
    std::erase_if(service->watchers, [&](const Watcher& w) { return w.connection == connection; });
}

// Call with lock_ held, since shutdown() swaps workers_ under it.
void Controller::spawnWorker(std::function<void()> work) {
    workers_.emplace_back(std::move(work));
}

// Gives each automatic service its own worker, so a slow one does not hold up the others, and no
// order among them is kept. The workers block on lock_ until the enumeration is over.
void Controller::startAutomatic() {
    std::lock_guard lock(lock_);
    for (std::uint32_t i = 0;; ++i) {
        const auto subKey = services_.enumSubKey(i);
        if (!subKey) break;
        const auto key = services_.open(subKey.value, platform::registry_access::kQueryValue);
        if (!key || !key.value.queryValue(u"ImagePath")) continue;
        if (const auto type = key.value.getDword(u"Start");
            type && type.value == platform::service_start::kAutomatic)
            spawnWorker([this, name = platform::utf16ToUtf8(subKey.value)] {
                const std::uint32_t error = start(name, {});
                note_("automatic start of " + name + ": error " + std::to_string(error));
            });
    }
}

// Only raises a flag for waitForShutdownRequest(). The work is left to shutdown(), so the
// connection that asked is not held up by it.
void Controller::requestShutdown() {
    std::lock_guard lock(lock_);
    shutdownRequested_ = true;
    changed_.notify_all();
}

void Controller::waitForShutdownRequest() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return shutdownRequested_; });
}

// Ends the services in steps: bar new starts, ask those that accept a shutdown control, kill the
// rest, then join the workers. Connections must still be served meanwhile, because awaitEnd()
// waits until dispatch() has seen the channel close.
void Controller::shutdown() {
    std::vector<std::string> connected;
    {
        std::lock_guard lock(lock_);
        // Set before the processes are listed, so none can be added afterwards. It also wakes
        // pending starts and restart delays, which then give up.
        shuttingDown_ = true;
        changed_.notify_all();
        for (auto& [key, service] : running_) {
            if (!service->processAlive) continue;
            if (service->channelOpen &&
                (service->status.controlsAccepted & platform::service_accept::kShutdown) != 0)
                connected.push_back(service->name);
            else
                ::kill(service->pid, SIGKILL);
        }
    }
    // Outside lock_, as control() takes it itself. The services are asked one after another and
    // the results ignored, since what is still alive is killed below.
    for (const auto& name : connected)
        control(name, platform::service_control::kShutdown);
    {
        std::unique_lock lock(lock_);
        auto anyAlive = [this] {
            for (auto& [key, service] : running_)
                if (service->processAlive) return true;
            return false;
        };
        // Returns as soon as the last process has ended; the kill is only for those that outlast
        // the period.
        if (!changed_.wait_for(lock, kShutdownTimeout, [&] { return !anyAlive(); }))
            for (auto& [key, service] : running_)
                if (service->processAlive) ::kill(service->pid, SIGKILL);
    }
    // Joins without lock_, which the workers need in order to finish. It repeats because a running
    // worker may have added another, as a start under way does, and stops once a swap finds the
    // list empty.
    for (;;) {
        std::list<std::thread> workers;
        {
            std::lock_guard lock(lock_);
            workers.swap(workers_);
        }
        if (workers.empty()) break;
        for (auto& worker : workers)
            worker.join();
    }
}

}  // namespace svcctl
