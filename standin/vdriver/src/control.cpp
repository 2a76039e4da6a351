/*
 * Starts a daemon and holds it for the life of an object, and sends single requests to a running
 * one. Starting works by call-back: a loopback port is opened, the program is spawned with its
 * number, and the connection it makes brings its address, then stays open as the owner's link.
 * Requests go another way: each method writes an operation and its arguments, request() carries
 * them over a short-lived connection, and the answer's fields are read in the order they were
 * sent.
 */
#include "vdriver/control.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/devices.h"
#include "platform/environment.h"
#include "spawn_program.h"

namespace vdriver {

namespace wire = platform::vdriver_wire;
namespace err = platform::device_error;

std::string daemonProgram() {
    if (auto program = platform::getEnvironment("QUIRAL_VDRIVER_DAEMON"); program && !program->empty())
        return *program;
    return QUIRAL_VDRIVER_DAEMON_PATH;
}

struct DaemonProcess::Impl {
    detail::SpawnedProcess process;
    // kNoSocket until the daemon has called back; the destructor goes by it to know whether there
    // is a connection on which to ask for an end.
    platform::SocketHandle owner = platform::kNoSocket;
    Address address;

    ~Impl() {
        // The order matters: the request goes out first, the loop then reads until the connection
        // ends, and only then is the process waited for. Waiting first would block on a daemon
        // that nobody had told to stop.
        if (owner != platform::kNoSocket) {
            wire::Writer m(wire::Op::kShutdown);
            wire::sendMessage(owner, m.message());
            // The daemon ends the connection once all its threads are done.
            std::vector<std::uint8_t> body;
            while (wire::receiveMessage(owner, body)) {
            }
            platform::closeSocket(owner);
        }
        process.reset();  // waits for its end
    }
};

DaemonProcess::DaemonProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DaemonProcess::~DaemonProcess() = default;
const Address& DaemonProcess::address() const noexcept {
    return impl_->address;
}

std::unique_ptr<DaemonProcess> DaemonProcess::start(const std::string& program, std::string& reason,
                                                    bool paced, std::uint32_t firstNumber) {
    int error = 0;
    const auto loopback = platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4);
    // Port 0 lets the system choose a free port. It must be open before the spawn because its
    // number goes on the command line: port 40123, paced and first number 100 give "serve --owner
    // 40123 --paced --first-number 100".
    const platform::SocketHandle listening = platform::listenTcp(loopback, 0, &error);
    if (listening == platform::kNoSocket) {
        reason = "cannot listen: " + platform::socketErrorText(error);
        return nullptr;
    }
    std::vector<std::string> args{"serve", "--owner", std::to_string(platform::localPort(listening))};
    if (paced) args.push_back("--paced");
    if (firstNumber != 0) {
        args.push_back("--first-number");
        args.push_back(std::to_string(firstNumber));
    }
    auto impl = std::make_unique<Impl>();
    impl->process = detail::spawnProgram(program, args, reason);
    if (!impl->process) {
        platform::closeSocket(listening);
        return nullptr;
    }
    // The daemon calls back; a daemon that never does is given up after a while.
    platform::Waker waker;
    std::mutex lock;
    std::condition_variable doneChanged;
    bool done = false;
    // Wakes the wait below after 30 s unless `done` is set first. The thread uses locals of this
    // function by reference, so it has to be joined before any return.
    std::thread timer([&] {
        std::unique_lock guard(lock);
        if (!doneChanged.wait_for(guard, std::chrono::seconds(30), [&] { return done; })) waker.wake();
    });
    std::vector<platform::SocketHandle> sockets{listening};
    std::vector<char> ready;
    platform::waitReadable(sockets, waker, ready);
    {
        // `done` changes under the lock, so the timer cannot check it, miss the notification and
        // sleep out its 30 s.
        std::lock_guard guard(lock);
        done = true;
    }
    doneChanged.notify_all();
    timer.join();
    const platform::AcceptedConnection c = platform::acceptConnection(listening);
    platform::closeSocket(listening);
    if (c.socket == platform::kNoSocket) {
        reason = program + " did not call back";
        (void)impl->process.release();  // not waited for: it may never end
        return nullptr;
    }
    // From here on Impl owns the connection, so the failure returns below run its whole
    // destructor: the shutdown request, the wait for the close and the wait for the process.
    impl->owner = c.socket;
    std::vector<std::uint8_t> body;
    if (!wire::receiveMessage(c.socket, body)) {
        reason = program + " ended before it said its address";
        return nullptr;
    }
    wire::Reader r(body);
    // The hello still has its operation in front, unlike the answers from request(); its text is
    // read only when the operation fits.
    auto address = r.op() == wire::Op::kHello ? wire::parseAddress(r.text()) : std::nullopt;
    if (!address) {
        reason = program + " said no address";
        return nullptr;
    }
    impl->address = *address;
    return std::make_unique<DaemonProcess>(std::move(impl));
}

namespace {

// False when connecting, sending or receiving fails. On success `answer` begins at the first field
// after the operation, so a caller's Reader starts directly with the fields.
bool request(const Address& address, wire::Writer& m, std::vector<std::uint8_t>& answer) {
    int error = 0;
    const platform::SocketHandle s = platform::connectTcp(address.ip, address.port, &error);
    if (s == platform::kNoSocket) return false;
    wire::sendPromptly(s);
    const bool ok = wire::sendMessage(s, m.message()) && wire::receiveMessage(s, answer);
    platform::closeSocket(s);
    if (ok) answer.erase(answer.begin());  // the operation, which the answer repeats
    return ok;
}

// For requests whose answer matters only for its error number. An answer too short to hold one
// counts as kGenFailure, so 0 comes back only when the daemon itself sent 0.
std::uint32_t errorOf(const Address& address, wire::Writer& m) {
    std::vector<std::uint8_t> answer;
    if (!request(address, m, answer)) return err::kGenFailure;
    wire::Reader r(answer);
    const std::uint32_t e = r.u32();
    return r.ok() ? e : err::kGenFailure;
}

}  // namespace

// `id` is overwritten whenever an answer arrives, even one with an error in it, and stays as it
// was when the request fails.
std::uint32_t Control::addDevice(std::string& id) const {
    wire::Writer m(wire::Op::kAddDevice);
    std::vector<std::uint8_t> answer;
    if (!request(address_, m, answer)) return err::kGenFailure;
    wire::Reader r(answer);
    const std::uint32_t e = r.u32();
    id = r.text();
    return r.ok() ? e : err::kGenFailure;
}

std::uint32_t Control::removeDevice(const std::string& id, bool* restart) const {
    wire::Writer m(wire::Op::kRemoveNode);
    m.text(id);
    std::vector<std::uint8_t> answer;
    if (!request(address_, m, answer)) return err::kGenFailure;
    wire::Reader r(answer);
    const std::uint32_t e = r.u32();
    const bool needed = r.u32() != 0;
    if (restart != nullptr) *restart = needed;
    return r.ok() ? e : err::kGenFailure;
}

std::uint32_t Control::setEndpointState(const std::string& endpointId, std::uint32_t state) const {
    wire::Writer m(wire::Op::kSetEndpointState);
    m.text(endpointId).u32(state);
    return errorOf(address_, m);
}

NodeInfo Control::nodeInfo(const std::string& id) const {
    NodeInfo info;
    wire::Writer m(wire::Op::kNodeInfo);
    m.text(id);
    std::vector<std::uint8_t> answer;
    if (!request(address_, m, answer)) {
        info.error = err::kGenFailure;
        return info;
    }
    wire::Reader r(answer);
    info.error = r.u32();
    info.bound = r.u32() != 0;
    info.channelOpen = r.u32() != 0;
    info.interfacePath = r.text();
    info.renderEndpoint = r.text();
    info.captureEndpoint = r.text();
    if (!r.ok()) {
        // A cut-off answer must not leave a half-filled node, so everything read so far is
        // dropped.
        info = NodeInfo{};
        info.error = err::kGenFailure;
    }
    return info;
}

std::uint32_t Control::lateCount(const std::string& id, std::uint64_t& count) const {
    wire::Writer m(wire::Op::kLateCount);
    m.text(id);
    std::vector<std::uint8_t> answer;
    if (!request(address_, m, answer)) return err::kGenFailure;
    wire::Reader r(answer);
    const std::uint32_t e = r.u32();
    count = r.u64();
    return r.ok() ? e : err::kGenFailure;
}

SinkContents Control::sink(const std::string& id) const {
    SinkContents s;
    wire::Writer m(wire::Op::kSinkFrames);
    m.text(id);
    std::vector<std::uint8_t> answer;
    if (!request(address_, m, answer)) {
        s.error = err::kGenFailure;
        return s;
    }
    wire::Reader r(answer);
    s.error = r.u32();
    s.path = r.text();
    r.u64();  // frames
    const auto bytes = r.bytes();
    // Four bytes a sample: 16 bytes give 4 samples, which is 2 stereo frames.
    s.samples.resize(bytes.size() / 4);
    if (!s.samples.empty())  // an empty sink hands no buffer: memcpy takes no null pointer
        std::memcpy(s.samples.data(), bytes.data(), s.samples.size() * 4);
    if (!r.ok()) s = SinkContents{err::kGenFailure, {}, {}};
    return s;
}

std::uint32_t Control::setSource(const std::string& id, const std::string& wavPath,
                                 std::uint64_t seed) const {
    wire::Writer m(wire::Op::kSetSource);
    m.text(id).text(wavPath).u64(seed);
    return errorOf(address_, m);
}

std::uint32_t Control::setPaced(bool paced) const {
    wire::Writer m(wire::Op::kSetPaced);
    m.u32(paced ? 1 : 0);
    return errorOf(address_, m);
}

std::uint32_t Control::injectFault(const std::string& id, Fault fault, std::uint32_t passFirst,
                                   std::uint32_t bytes) const {
    wire::Writer m(wire::Op::kInjectFault);
    m.text(id).u32(static_cast<std::uint32_t>(fault)).u32(passFirst).u32(bytes);
    return errorOf(address_, m);
}

std::uint32_t Control::setRestartNeeded(bool needed) const {
    wire::Writer m(wire::Op::kSetDriverRestart);
    m.u32(needed ? 1 : 0);
    return errorOf(address_, m);
}

std::uint32_t Control::setRemovalOrder(RemovalOrder order) const {
    wire::Writer m(wire::Op::kSetRemovalOrder);
    m.u32(static_cast<std::uint32_t>(order));
    return errorOf(address_, m);
}

std::uint32_t Control::setRemovalWait(std::chrono::milliseconds wait) const {
    wire::Writer m(wire::Op::kSetRemovalWait);
    m.u32(static_cast<std::uint32_t>(wait.count()));
    return errorOf(address_, m);
}

// There is no error number here: an unreachable daemon gives the same empty list as one that has
// recorded nothing.
std::vector<std::string> Control::records() const {
    wire::Writer m(wire::Op::kRecords);
    std::vector<std::uint8_t> answer;
    std::vector<std::string> texts;
    if (!request(address_, m, answer)) return texts;
    wire::Reader r(answer);
    texts.resize(r.u32());
    for (auto& t : texts)
        t = r.text();
    return texts;
}

// The same operation that ~Impl sends on the owner's connection, here on a connection of its own
// and with the answer read.
std::uint32_t Control::shutdown() const {
    wire::Writer m(wire::Op::kShutdown);
    return errorOf(address_, m);
}

}  // namespace vdriver
