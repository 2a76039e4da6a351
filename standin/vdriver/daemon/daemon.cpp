/*
 * Simulates a virtual audio device driver, and the parts of the system that install, announce and
 * remove it, for clients on the loopback interface. Each accepted connection gets a thread, and
 * its first message makes it a notification registration, an open device channel or a single
 * control request. Control requests change the model of driver packages and nodes under one lock.
 * Binding and removing nodes send events to the registrants and wait for their answers. An open
 * channel queues reads and writes, which a second thread completes in order. Stopping shuts the
 * tracked sockets, which ends the blocked threads.
 */
#include "daemon.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "platform/devices_standin.h"
#include "platform/loopback_socket.h"
#include "vdriver/control.h"
#include "vdriver/inf.h"
#include "vdriver/stream.h"

namespace vdriver {

namespace {

namespace wire = platform::vdriver_wire;
namespace err = platform::device_error;
using platform::DeviceNotifyAction;
using platform::SocketHandle;
using Clock = std::chrono::steady_clock;

// How long a notification's registrant may take to answer before the daemon goes on without it.
constexpr std::chrono::seconds kAnswerWait{10};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool sameText(std::string_view a, std::string_view b) {
    return lower(a) == lower(b);
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Turns an instance id into a single name without backslashes: ROOT\MEDIA\0000 becomes
// ROOT#MEDIA#0000. The interface path and the name of the sink's file are both built from it.
std::string hashed(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '#');
    return out;
}

// One notification registration: its connection, and the answers that came back on it.
struct Registrant {
    SocketHandle socket = platform::kNoSocket;
    bool classKind = true;
    std::string interfaceClass;  // lower-case GUID text, class kind
    std::uint32_t token = 0;     // the channel, handle kind

    // sendLock orders the messages on the socket, answerLock guards the counters and `alive`. They
    // are separate so that serveRegistrant can note an answer while another thread is still
    // sending.
    std::mutex sendLock;
    std::mutex answerLock;
    std::condition_variable answered;
    std::uint64_t sent = 0;
    std::uint64_t answers = 0;
    std::uint32_t lastAnswer = 0;
    bool alive = true;

    // The registrant owns its socket. Threads that copied the shared pointer for a delivery keep
    // the handle open until they are done, so its number cannot be reused under them.
    ~Registrant() { platform::closeSocket(socket); }

    // Sends one event and waits, bounded, for its answer; nothing when none came.
    std::optional<std::uint32_t> deliver(DeviceNotifyAction action, std::string_view link) {
        std::uint64_t mine = 0;
        {
            // Held across both the numbering and the sending, so that events leave in the order of
            // their numbers. The answers carry no number, so matching them depends on this.
            std::lock_guard send(sendLock);
            {
                std::lock_guard lock(answerLock);
                if (!alive) return std::nullopt;
                mine = ++sent;
            }
            wire::Writer m(wire::Op::kEvent);
            m.u32(static_cast<std::uint32_t>(action)).text(link);
            if (!wire::sendMessage(socket, m.message())) return std::nullopt;
        }
        std::unique_lock lock(answerLock);
        // Answers are matched by counting: event 3 is answered once `answers` reaches 3, so a late
        // answer to event 2 does not pass for it. A connection that ends sets `alive` to false and
        // wakes the wait at once instead of letting it run its full time.
        if (!answered.wait_for(lock, kAnswerWait, [&] { return answers >= mine || !alive; }) ||
            answers < mine)
            return std::nullopt;
        return lastAnswer;
    }
};

// One fault to inject. passFirst transfers go through before it strikes, and `bytes` is how much a
// short completion falls short.
struct FaultSpec {
    Fault fault{};  // 0: none
    std::uint32_t passFirst = 0;
    std::uint32_t bytes = 0;
};

// What a device's sink received, in a WAV file of the channel's format.
struct Sink {
    std::mutex lock;
    std::string path;
    SNDFILE* file = nullptr;
    std::uint64_t frames = 0;

    ~Sink() {
        if (file != nullptr) sf_close(file);
    }

    void write(const std::byte* data, std::size_t bytes) {
        // Whole frames only; bytes of a part frame at the end are left out. The file is not
        // created until the first whole frame arrives, so a device that was never written to
        // leaves no WAV file.
        const std::size_t frameCount = bytes / kBytesPerFrame;
        if (frameCount == 0) return;
        std::vector<int> samples(frameCount * kChannels);
        std::memcpy(samples.data(), data, frameCount * kBytesPerFrame);
        std::lock_guard guard(lock);
        if (file == nullptr) {
            SF_INFO info{};
            info.samplerate = static_cast<int>(kSampleRate);
            info.channels = static_cast<int>(kChannels);
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
            file = sf_open(path.c_str(), SFM_WRITE, &info);
            if (file == nullptr) return;
            // Each write leaves a whole file behind, so that it can be read at any time.
            sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        }
        frames += static_cast<std::uint64_t>(
            sf_writef_int(file, samples.data(), static_cast<sf_count_t>(frameCount)));
    }

    std::vector<int> readBack() {
        std::lock_guard guard(lock);
        std::vector<int> samples;
        if (file == nullptr) return samples;
        // The lock is held from here to the end, so no write can change the file while a second
        // handle reads it from the start. The result is empty when nothing was ever written.
        sf_write_sync(file);
        SF_INFO info{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
        if (in == nullptr) return samples;
        samples.resize(static_cast<std::size_t>(info.frames) * kChannels);
        // Shrinks the buffer to the frames actually read, in case the header promised more than
        // the file delivers.
        samples.resize(static_cast<std::size_t>(sf_readf_int(in, samples.data(), info.frames)) * kChannels);
        sf_close(in);
        return samples;
    }
};

struct Endpoint {
    std::string id;
    platform::EndpointFlow flow = platform::EndpointFlow::kRender;
    std::uint32_t state = platform::kEndpointActive;
    std::string description;
};

struct ChannelState;

// One device. Its fields are guarded by the daemon's model lock, apart from `late`, which the
// completing thread counts up without that lock and which is therefore atomic.
struct Node {
    std::uint32_t number = 0;  // the NNNN of the id
    std::uint64_t serial = 0;  // creation order, for the endpoint ids and the pattern seed
    std::string id;
    std::vector<std::string> hardwareIds;
    bool bound = false;
    // Set while removeNode is at work. It keeps a second removal, a bind and a new open away from
    // the node, and is cleared again if the removal fails.
    bool removing = false;
    std::string interfacePath;
    Endpoint endpoints[2];
    // Node and channel hold each other by shared pointer. serveChannel breaks the circle when it
    // resets this one at the close.
    std::shared_ptr<ChannelState> channel;  // the open one
    std::vector<std::shared_ptr<Registrant>> handleRegistrants;
    std::deque<FaultSpec> faults;
    std::uint64_t seed = 0;
    std::vector<int> wavSource;  // interleaved; empty: the pattern
    std::shared_ptr<Sink> sink;
    std::atomic<std::uint64_t> late{0};
};

struct Pending {
    bool write = false;
    std::vector<std::byte> data;  // a write's bytes
    std::uint32_t bytes = 0;
    FaultSpec fault;
};

// One open channel: the transfers under way, completed in order by its own thread.
struct ChannelState {
    SocketHandle socket = platform::kNoSocket;
    std::uint32_t token = 0;
    std::shared_ptr<Node> node;
    bool paced = false;
    std::uint64_t seed = 0;
    std::vector<int> wavSource;
    // Counts single samples, not frames, and runs on across reads, so consecutive reads continue
    // the source without a gap.
    std::uint64_t position = 0;  // samples of the source given out since the open
    Pacer pacer;

    std::mutex sendLock;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Pending> queue;
    bool cancelled = false;  // stays until the close
    bool closing = false;

    // Two threads send on this socket, the connection's own with kIssued and the completing one
    // with kCompleted. The lock keeps their messages from mixing.
    void send(wire::Writer& m) {
        std::lock_guard guard(sendLock);
        wire::sendMessage(socket, m.message());
    }
};

// Three kinds of lock meet here. The model lock m_ may be held while a channel's lock is taken, as
// stop() does, so no thread may take m_ while it holds a channel's lock. threadsLock_ is taken on
// its own. Deliveries to registrants can take seconds and run with none of these held.
class Daemon {
  public:
    explicit Daemon(const DaemonOptions& options) : options_(options), paced_(options.paced) {}

    int run();

  private:
    // Serving
    void serveConnection(SocketHandle socket);
    void handleControl(wire::Reader& r, wire::Op op, SocketHandle socket);
    void serveRegistrant(std::shared_ptr<Registrant> registrant);
    void serveChannel(SocketHandle socket, wire::Reader& r);
    void completeTransfers(ChannelState& channel);
    void completeOne(ChannelState& channel, Pending& p, std::unique_lock<std::mutex>& lock);
    void fill(ChannelState& channel, std::byte* out, std::size_t bytes);
    void startThread(std::function<void()> work);
    void stop();
    void track(SocketHandle socket);
    void untrack(SocketHandle socket);

    // The model; these take the model lock themselves.
    std::pair<std::uint32_t, std::string> registerNode(const std::string& className,
                                                       const std::vector<std::string>& hardwareIds);
    platform::DeviceChange bindNode(const std::string& id, bool needDriver);
    platform::DeviceChange removeNode(const std::string& id);
    platform::DeviceChange installDriver(const std::string& text);
    platform::DeviceChange updateDriver(const std::string& hardwareId, const std::string& text);
    void deliverToClass(DeviceNotifyAction action, const std::string& link);
    std::shared_ptr<Node> findNode(std::string_view id);  // under the model lock
    void record(std::string text);

    DaemonOptions options_;
    std::mutex m_;  // the model lock: every field below
    std::condition_variable modelChanged_;
    std::vector<InfPackage> store_;
    std::vector<std::shared_ptr<Node>> nodes_;
    std::map<std::string, std::shared_ptr<Sink>> sinks_;  // by lower-case instance id; outlive their nodes
    std::vector<std::shared_ptr<Registrant>> classRegistrants_;
    // Weak, so that an old token does not keep a removed node alive. The entries stay after the
    // channel has closed; openTokens_ is what tells whether it is still open.
    std::map<std::uint32_t, std::weak_ptr<Node>> tokens_;
    std::set<std::uint32_t> openTokens_;  // channels not yet closed
    std::vector<std::string> records_;
    std::uint64_t nextSerial_ = 0;
    // Starts at 1, which leaves 0 for the answer to a failed open.
    std::uint32_t nextToken_ = 1;
    bool paced_ = false;
    bool restartNeeded_ = false;
    RemovalOrder removalOrder_ = RemovalOrder::kRemoveCompleteFirst;
    std::chrono::milliseconds removalWait_{5000};
    bool stopping_ = false;

    // Each thread marks itself done at its end; the serving loop joins those that are.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void reapWorkers();

    std::mutex threadsLock_;
    std::list<std::unique_ptr<Worker>> threads_;
    std::set<SocketHandle> sockets_;
    platform::Waker waker_;
};

void Daemon::record(std::string text) {
    std::lock_guard lock(m_);
    records_.push_back(std::move(text));
}

std::shared_ptr<Node> Daemon::findNode(std::string_view id) {
    for (auto& n : nodes_)
        if (sameText(n->id, id)) return n;
    return nullptr;
}

void Daemon::startThread(std::function<void()> work) {
    std::lock_guard lock(threadsLock_);
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    // The worker is reached by raw pointer, which holds because it is destroyed only after its
    // thread has been joined. `done` is set as the last act, so the join in reapWorkers hardly
    // waits.
    w->thread = std::thread([w, work = std::move(work)] {
        work();
        w->done = true;
    });
    threads_.push_back(std::move(worker));
}

void Daemon::reapWorkers() {
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard lock(threadsLock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            // Fetched before the splice: afterwards the iterator belongs to the other list, and
            // stepping on from it would leave threads_.
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), threads_, it);
            it = next;
        }
    }
    // Joined outside the lock, since a worker may need threadsLock_ for startThread or untrack.
    for (auto& w : finished)
        w->thread.join();
}

void Daemon::track(SocketHandle socket) {
    std::lock_guard lock(threadsLock_);
    sockets_.insert(socket);
}

void Daemon::untrack(SocketHandle socket) {
    std::lock_guard lock(threadsLock_);
    sockets_.erase(socket);
}

// Only signals and joins nothing, because it runs on threads that run() joins later. First the
// flag and the condition variables release threads waiting inside the daemon, then the shut
// sockets release those blocked in a receive, and the waker gets the accept loop to look at the
// flag.
void Daemon::stop() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        modelChanged_.notify_all();
        for (auto& n : nodes_)
            if (n->channel) {
                std::lock_guard c(n->channel->lock);
                n->channel->closing = true;
                n->channel->changed.notify_all();
            }
    }
    {
        std::lock_guard lock(threadsLock_);
        for (SocketHandle s : sockets_)
            wire::shutdownBoth(s);
    }
    waker_.wake();
}

// ---------------------------------------------------------------------------------------------
// The driver store and the nodes

platform::DeviceChange Daemon::installDriver(const std::string& text) {
    // Parsed before the lock is taken, so a bad package is refused without touching the store.
    InfPackage package = parseInf(text);
    if (package.error != 0) return {package.error, false};
    std::lock_guard lock(m_);
    for (auto& stored : store_) {
        // Two packages are the same driver when their class names and first hardware ids match,
        // regardless of case. A package without hardware ids matches nothing and is stored as a
        // new one.
        const bool samePackage = sameText(stored.className, package.className) &&
                                 !stored.hardwareIds.empty() && !package.hardwareIds.empty() &&
                                 sameText(stored.hardwareIds.front(), package.hardwareIds.front());
        if (!samePackage) continue;
        // An equal version is refused just like an older one. Only a strictly newer package
        // replaces the stored one.
        if (package.driverVer <= stored.driverVer) return {err::kNoMoreItems, false};
        stored = std::move(package);
        return {0, restartNeeded_};
    }
    store_.push_back(std::move(package));
    return {0, restartNeeded_};
}

platform::DeviceChange Daemon::updateDriver(const std::string& hardwareId, const std::string& text) {
    const InfPackage package = parseInf(text);
    if (package.error != 0) return {package.error, false};
    std::vector<std::string> unbound;
    bool any = false;
    bool restart = false;
    {
        // Only gathers the ids. bindNode takes the same non-recursive lock itself and then waits
        // for registrants, so the binding is done after this block.
        std::lock_guard lock(m_);
        for (auto& n : nodes_)
            for (auto& h : n->hardwareIds)
                if (sameText(h, hardwareId) && !n->removing) {
                    any = true;
                    if (!n->bound) unbound.push_back(n->id);
                }
        restart = restartNeeded_;
    }
    if (!any) return {err::kNoSuchDevinst, false};
    for (auto& id : unbound)
        bindNode(id, true);
    return {0, restart};
}

std::pair<std::uint32_t, std::string> Daemon::registerNode(const std::string& className,
                                                           const std::vector<std::string>& hardwareIds) {
    if (className.empty() || className.size() > 31) return {err::kInvalidParameter, {}};
    std::lock_guard lock(m_);
    const std::string prefix = "ROOT\\" + upper(className) + "\\";
    // The lowest number that no node of the class holds, as the system picks it.
    std::uint32_t number = options_.firstNumber;
    // Each time the number turns out to be taken, the scan starts over, because an earlier node
    // may hold the next number. With 0000 and 0001 in use and a start at 0, it goes through 0 and
    // 1 and settles on 2. A node being removed holds its number until it leaves nodes_.
    for (bool taken = true; taken;) {
        taken = false;
        for (auto& n : nodes_)
            if (n->number == number && sameText(n->id.substr(0, n->id.size() - 4), prefix)) {
                taken = true;
                ++number;
                break;
            }
    }
    // The id has room for exactly four digits, and the comparison above depends on that.
    if (number > 9999) return {err::kGenFailure, {}};
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", number);
    auto node = std::make_shared<Node>();
    node->number = number;
    node->serial = nextSerial_++;
    node->id = prefix + digits;
    node->hardwareIds = hardwareIds;
    node->seed = node->serial + 1;
    nodes_.push_back(node);
    return {0, node->id};
}

// Gives the node its driver: the interface, the endpoints and the sink appear, and the class's
// registrants hear of the interface.
platform::DeviceChange Daemon::bindNode(const std::string& id, bool needDriver) {
    std::string link;
    bool restart = false;
    {
        std::lock_guard lock(m_);
        auto node = findNode(id);
        if (!node || node->removing) return {err::kNoSuchDevinst, false};
        // kAddDevice passes false and so gets a working device with an empty store. The other
        // callers need a stored package that shares a hardware id with the node.
        if (needDriver) {
            bool matched = false;
            for (auto& package : store_)
                for (auto& h : package.hardwareIds)
                    for (auto& own : node->hardwareIds)
                        matched = matched || sameText(h, own);
            if (!matched) return {err::kNoCompatDrivers, false};
            restart = restartNeeded_;
        }
        // Binding twice succeeds without a second arrival event and without new endpoints.
        if (node->bound) return {0, restart};
        node->bound = true;
        node->interfacePath = "\\\\?\\" + hashed(node->id) + "#" +
                              lower(platform::guidText(platform::kVirtualAudioInterfaceClass));
        char guid[48];
        // Built from the serial, not from the node's number: a device that takes over the number
        // of a removed one gets new endpoint ids. The two endpoints share this part and differ in
        // their prefix.
        std::snprintf(guid, sizeof guid, "{5a1d0e7e-0000-4000-8000-%012llx}",
                      static_cast<unsigned long long>(node->serial));
        node->endpoints[0] =
            Endpoint{std::string("{0.0.0.00000000}.") + guid, platform::EndpointFlow::kRender,
                     platform::kEndpointActive, "Virtual Audio Veldor Render"};
        node->endpoints[1] =
            Endpoint{std::string("{0.0.1.00000000}.") + guid, platform::EndpointFlow::kCapture,
                     platform::kEndpointActive, "Virtual Audio Veldor Capture"};
        // Looked up by instance id, so a node created later under the same id goes on with the
        // existing sink, and its audio is appended to the same file.
        auto& sink = sinks_[lower(node->id)];
        if (!sink) {
            sink = std::make_shared<Sink>();
            sink->path = (options_.root / (hashed(node->id) + ".wav")).string();
        }
        node->sink = sink;
        link = node->interfacePath;
    }
    // Sent after the lock is released, because a registrant may query the daemon before it
    // answers, and that query needs the model lock.
    deliverToClass(DeviceNotifyAction::kInterfaceArrival, link);
    return {0, restart};
}

void Daemon::deliverToClass(DeviceNotifyAction action, const std::string& link) {
    // A copy of the list, so that registrants may come and go during the deliveries. They are
    // served one after another, and one that stays silent delays the rest by up to kAnswerWait.
    std::vector<std::shared_ptr<Registrant>> registrants;
    {
        std::lock_guard lock(m_);
        const std::string cls = lower(platform::guidText(platform::kVirtualAudioInterfaceClass));
        for (auto& r : classRegistrants_)
            if (r->interfaceClass == cls) registrants.push_back(r);
    }
    for (auto& r : registrants)
        r->deliver(action, link);
}

// The system's removal: the open handle's registrants are asked, the handle gets a bounded time
// to close, then the node goes (remove-complete and the interface's removal, in the order set)
// or stays (query-remove-failed, and a restart is needed).
platform::DeviceChange Daemon::removeNode(const std::string& id) {
    std::shared_ptr<Node> node;
    std::vector<std::shared_ptr<Registrant>> handleRegistrants;
    RemovalOrder order;
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(m_);
        node = findNode(id);
        if (!node || node->removing) return {err::kNoSuchDevinst, false};
        // From here on serveChannel refuses to open the device, so a channel seen as closed below
        // cannot be replaced by a new one during the removal.
        node->removing = true;
        handleRegistrants = node->handleRegistrants;
        order = removalOrder_;
        wait = removalWait_;
    }
    bool vetoed = false;
    bool queried = false;
    {
        std::unique_lock lock(m_);
        // Without an open channel nobody is asked, and the removal cannot be refused.
        queried = node->channel != nullptr;
    }
    if (queried) {
        for (auto& r : handleRegistrants) {
            auto answer = r->deliver(DeviceNotifyAction::kQueryRemove, {});
            // Any answer other than 0 is a veto. A registrant that does not answer in time, or
            // whose connection is gone, counts as agreeing. The remaining ones are still asked
            // after a veto.
            vetoed = vetoed || (answer && *answer != 0);
        }
        // With the default of 5000 ms, a client that closes after 2 seconds lets the removal go on
        // at once, because the close in serveChannel notifies this condition. If the channel is
        // still open at the end, the result is the same as after a veto.
        std::unique_lock lock(m_);
        if (!vetoed)
            modelChanged_.wait_for(lock, wait, [&] { return node->channel == nullptr || stopping_; });
        if (vetoed || node->channel != nullptr) {
            // The node stays usable: it can be opened and removed again. The caller gets error 0
            // with the restart flag set, so a refused removal is recognised by that flag and not
            // by the error.
            node->removing = false;
            lock.unlock();
            for (auto& r : handleRegistrants)
                r->deliver(DeviceNotifyAction::kQueryRemoveFailed, {});
            return {0, true};
        }
    }
    std::string link;
    {
        std::lock_guard lock(m_);
        handleRegistrants = node->handleRegistrants;  // those that registered meanwhile hear it too
        nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
        // An unbound node never announced an interface, so the class's registrants hear nothing of
        // its end.
        if (node->bound) link = node->interfacePath;
    }
    auto removeComplete = [&] {
        for (auto& r : handleRegistrants)
            r->deliver(DeviceNotifyAction::kRemoveComplete, {});
    };
    if (order == RemovalOrder::kRemoveCompleteFirst) removeComplete();
    if (!link.empty()) deliverToClass(DeviceNotifyAction::kInterfaceRemoval, link);
    if (order == RemovalOrder::kInterfaceRemovalFirst) removeComplete();
    return {0, false};
}

// ---------------------------------------------------------------------------------------------
// Connections

void Daemon::serveConnection(SocketHandle socket) {
    std::vector<std::uint8_t> body;
    if (!wire::receiveMessage(socket, body)) {
        untrack(socket);
        platform::closeSocket(socket);
        return;
    }
    wire::Reader r(body);
    const wire::Op op = r.op();
    if (op == wire::Op::kWatchClass || op == wire::Op::kWatchHandle) {
        auto registrant = std::make_shared<Registrant>();
        registrant->socket = socket;
        registrant->classKind = op == wire::Op::kWatchClass;
        std::uint32_t result = platform::config_result::kSuccess;
        {
            std::lock_guard lock(m_);
            if (registrant->classKind) {
                registrant->interfaceClass = lower(r.text());
                classRegistrants_.push_back(registrant);
            } else {
                registrant->token = r.u32();
                // The token is the number a client got when it opened the device, and it leads to
                // the node. An unknown token, or one whose node has gone, is answered with
                // kInvalidData and the registrant is let go.
                auto it = tokens_.find(registrant->token);
                auto node = it == tokens_.end() ? nullptr : it->second.lock();
                if (node)
                    node->handleRegistrants.push_back(registrant);
                else
                    result = platform::config_result::kInvalidData;
            }
        }
        wire::Writer answer(wire::Op::kAck);
        answer.u32(result);
        {
            std::lock_guard send(registrant->sendLock);
            wire::sendMessage(socket, answer.message());
        }
        if (result == platform::config_result::kSuccess) serveRegistrant(registrant);
        untrack(socket);
        return;  // the registrant closes the socket
    }
    if (op == wire::Op::kOpen) {
        serveChannel(socket, r);
        untrack(socket);
        platform::closeSocket(socket);
        return;
    }
    handleControl(r, op, socket);
    untrack(socket);
    platform::closeSocket(socket);
}

void Daemon::serveRegistrant(std::shared_ptr<Registrant> registrant) {
    std::vector<std::uint8_t> body;
    while (wire::receiveMessage(registrant->socket, body)) {
        wire::Reader r(body);
        // After the registration the client sends nothing but answers. Any other message ends the
        // registration just as a lost connection does.
        if (r.op() != wire::Op::kAck) break;
        const std::uint32_t answer = r.u32();
        std::lock_guard lock(registrant->answerLock);
        ++registrant->answers;
        registrant->lastAnswer = answer;
        registrant->answered.notify_all();
    }
    {
        // Wakes deliveries that are waiting for this registrant, so that a closed client does not
        // hold up a removal for the full answer time.
        std::lock_guard lock(registrant->answerLock);
        registrant->alive = false;
        registrant->answered.notify_all();
    }
    // A delivery in progress may still own the registrant and put off the close of the socket.
    // Shutting it lets the client see the end now.
    wire::shutdownBoth(registrant->socket);
    std::lock_guard lock(m_);
    // Run over every list without asking which kind the registrant was; where it is not found,
    // nothing changes.
    auto drop = [&](std::vector<std::shared_ptr<Registrant>>& list) {
        list.erase(std::remove(list.begin(), list.end(), registrant), list.end());
    };
    drop(classRegistrants_);
    for (auto& n : nodes_)
        drop(n->handleRegistrants);
}

void Daemon::serveChannel(SocketHandle socket, wire::Reader& r) {
    const std::string path = r.text();
    auto channel = std::make_shared<ChannelState>();
    channel->socket = socket;
    std::uint32_t error = 0;
    {
        std::lock_guard lock(m_);
        std::shared_ptr<Node> node;
        // Only bound nodes that are not being removed can be opened, by their interface path with
        // "\Control" appended, in any case of letters.
        for (auto& n : nodes_)
            if (n->bound && !n->removing && sameText(path, n->interfacePath + "\\Control")) node = n;
        if (!node)
            error = err::kFileNotFound;
        else if (node->channel)
            error = err::kSharingViolation;
        else {
            // The channel takes its settings from the node at the open. A later kSetPaced
            // therefore affects only later opens, while kSetSource also reaches into an open
            // channel.
            channel->token = nextToken_++;
            channel->node = node;
            channel->paced = paced_;
            channel->seed = node->seed;
            channel->wavSource = node->wavSource;
            node->channel = channel;
            tokens_[channel->token] = node;
            openTokens_.insert(channel->token);
        }
    }
    {
        wire::Writer answer(wire::Op::kOpen);
        answer.u32(error).u32(channel->token);
        channel->send(answer);
    }
    if (error != 0) return;
    // Completions need a thread of their own, because this one must go on receiving: a cancel or a
    // close has to get through while a transfer is stalled or waiting for its time.
    std::thread completer([this, channel] { completeTransfers(*channel); });
    std::vector<std::uint8_t> body;
    while (wire::receiveMessage(socket, body)) {
        wire::Reader m(body);
        const wire::Op op = m.op();
        if (op == wire::Op::kCancel) {
            std::lock_guard lock(channel->lock);
            // Not reset by later transfers: from now on everything queued on this channel
            // completes as aborted until the client opens the device again.
            channel->cancelled = true;
            channel->changed.notify_all();
            continue;
        }
        if (op != wire::Op::kWrite && op != wire::Op::kRead)
            break;  // kClose or nonsense: the handle is closed
        Pending p;
        p.write = op == wire::Op::kWrite;
        if (p.write) {
            const auto bytes = m.bytes();
            p.data.resize(bytes.size());
            std::memcpy(p.data.data(), bytes.data(), bytes.size());
            p.bytes = static_cast<std::uint32_t>(bytes.size());
        } else
            p.bytes = m.u32();
        if (!m.ok()) break;
        std::string removeId;
        {
            std::lock_guard lock(m_);
            auto& faults = channel->node->faults;
            if (!faults.empty()) {
                // Only the front fault counts down, one step per transfer, and the next one starts
                // when it has struck. Two faults with passFirst 2 and 0 therefore hit the third
                // and the fourth transfer.
                if (faults.front().passFirst == 0) {
                    p.fault = faults.front();
                    faults.pop_front();
                } else
                    --faults.front().passFirst;
            }
            if (p.fault.fault == Fault::kRemoval) removeId = channel->node->id;
        }
        // Needs a thread of its own: removeNode waits for this channel to close, and the close is
        // handled by the thread running here.
        if (!removeId.empty()) startThread([this, removeId] { removeNode(removeId); });
        wire::Writer issued(wire::Op::kIssued);
        // A transfer that fails at once is not queued, so the client gets no kCompleted for it.
        if (p.fault.fault == Fault::kImmediateFailure) {
            issued.u32(err::kGenFailure);
            channel->send(issued);
            continue;
        }
        // Said before the transfer joins the queue: its completion always comes after.
        issued.u32(err::kIoPending);
        channel->send(issued);
        std::lock_guard lock(channel->lock);
        channel->queue.push_back(std::move(p));
        channel->changed.notify_all();
    }
    {
        // Makes the completing thread answer what is left in the queue as aborted and return. The
        // join below would not end without it.
        std::lock_guard lock(channel->lock);
        channel->closing = true;
        channel->changed.notify_all();
    }
    completer.join();
    // The channel's lock has been released by now, which keeps to the order of model lock before
    // channel lock. The notification serves two waiters, a removal waiting for the handle and a
    // kChannelClosed request.
    std::lock_guard lock(m_);
    if (channel->node->channel == channel) channel->node->channel.reset();
    openTokens_.erase(channel->token);
    modelChanged_.notify_all();
}

void Daemon::completeTransfers(ChannelState& channel) {
    std::unique_lock lock(channel.lock);
    while (true) {
        channel.changed.wait(lock, [&] { return !channel.queue.empty() || channel.closing; });
        if (channel.cancelled || channel.closing) {
            // Each transfer that was announced as pending still gets its completion, with the
            // abort error and 0 bytes, so no client is left waiting for one.
            while (!channel.queue.empty()) {
                channel.queue.pop_front();
                wire::Writer m(wire::Op::kCompleted);
                m.u32(err::kOperationAborted).u32(0).bytes({});
                channel.send(m);
            }
            if (channel.closing) return;
            continue;
        }
        Pending p = std::move(channel.queue.front());
        channel.queue.pop_front();
        // The next transfer is not looked at until this one is through, so a stalled transfer
        // holds back all those behind it.
        completeOne(channel, p, lock);
    }
}

void Daemon::completeOne(ChannelState& channel, Pending& p, std::unique_lock<std::mutex>& lock) {
    // Read with the channel's lock held. The waits below release the lock while they sleep and
    // hold it again when they test this.
    auto aborted = [&] { return channel.cancelled || channel.closing; };
    wire::Writer m(wire::Op::kCompleted);
    // A transfer under way when its device goes away does not complete on its own either.
    if (p.fault.fault == Fault::kStall || p.fault.fault == Fault::kRemoval)
        channel.changed.wait(lock, aborted);
    // Only reads are held back to the pace of the device; writes complete at once. A cancel or a
    // close ends the wait early and the read counts as aborted.
    if (!aborted() && !p.write && channel.paced) {
        const auto deadline = channel.pacer.readDeadline(Clock::now(), p.bytes / kBytesPerFrame);
        channel.changed.wait_until(lock, deadline, aborted);
    }
    if (aborted()) {
        m.u32(err::kOperationAborted).u32(0).bytes({});
        channel.send(m);
        return;
    }
    if (p.fault.fault == Fault::kErrorCompletion) {
        m.u32(err::kGenFailure).u32(0).bytes({});
        channel.send(m);
        return;
    }
    std::uint32_t done = p.bytes;
    // A transfer of 4096 bytes with a fault of 8 completes with 4088. A fault as large as the
    // transfer or larger gives 0 instead of wrapping below zero.
    if (p.fault.fault == Fault::kShortCompletion) done = p.fault.bytes < done ? done - p.fault.bytes : 0;
    if (p.write) {
        if (channel.paced && channel.pacer.writeIsLate(Clock::now())) ++channel.node->late;
        // The file is written without the channel's lock, so that new transfers and a cancel can
        // come in meanwhile. A cancel arriving now no longer changes this write, which still
        // reports success.
        lock.unlock();
        channel.node->sink->write(p.data.data(), done);
        lock.lock();
        m.u32(0).u32(done).bytes({});
    } else {
        std::vector<std::byte> data(done);
        // Runs under the channel's lock, since kSetSource may replace the source and reset the
        // position from another connection.
        fill(channel, data.data(), data.size());
        m.u32(0).u32(done).bytes(data);
    }
    channel.send(m);
}

void Daemon::fill(ChannelState& channel, std::byte* out, std::size_t bytes) {
    const std::size_t samples = bytes / 4;
    // The position gives both the frame and the channel. With two channels, position 5 is frame 2,
    // channel 1. A WAV source is repeated from its start when it runs out; an empty one selects
    // the pattern computed from the seed.
    for (std::size_t i = 0; i < samples; ++i, ++channel.position) {
        std::int32_t v;
        if (channel.wavSource.empty())
            v = patternSample(channel.seed, channel.position / kChannels,
                              static_cast<std::uint32_t>(channel.position % kChannels));
        else
            v = channel.wavSource[channel.position % channel.wavSource.size()];
        std::memcpy(out + i * 4, &v, 4);
    }
    // A length that is not a multiple of 4 leaves up to three bytes, which are zeroed so that the
    // whole buffer is defined.
    std::memset(out + samples * 4, 0, bytes - samples * 4);
}

// ---------------------------------------------------------------------------------------------
// Control requests

std::vector<int> readWavSource(const std::string& path, std::uint32_t& error) {
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int> samples;
    if (in == nullptr) {
        error = err::kFileNotFound;
        return samples;
    }
    // No conversion takes place, so a file with another sample rate or channel count is refused,
    // as is one without frames. An empty result must not come back as success, since an empty
    // source means the pattern.
    if (info.samplerate != static_cast<int>(kSampleRate) || info.channels != static_cast<int>(kChannels) ||
        info.frames <= 0) {
        sf_close(in);
        error = err::kInvalidParameter;
        return samples;
    }
    samples.resize(static_cast<std::size_t>(info.frames) * kChannels);
    samples.resize(static_cast<std::size_t>(sf_readf_int(in, samples.data(), info.frames)) * kChannels);
    sf_close(in);
    error = samples.empty() ? err::kInvalidParameter : 0;
    return samples;
}

// Handles one request; the connection ends after its answer, which starts with the request's own
// op. The fields are read in the order the client wrote them, so moving a read changes the meaning
// of those after it.
void Daemon::handleControl(wire::Reader& r, wire::Op op, SocketHandle socket) {
    wire::Writer a(op);
    auto change = [&](platform::DeviceChange c) { a.u32(c.error).u32(c.restartNeeded ? 1 : 0); };
    switch (op) {
        case wire::Op::kInfClass: {
            const InfPackage p = parseInf(r.text());
            a.u32(p.error).text(p.classGuid).text(p.className);
            break;
        }
        case wire::Op::kInstallDriver:
            change(installDriver(r.text()));
            break;
        case wire::Op::kUpdateDriver: {
            // Read in a statement of its own, because the order in which C++ evaluates the
            // arguments of a call is not fixed, and both texts come from the same reader.
            const std::string id = r.text();
            change(updateDriver(id, r.text()));
            break;
        }
        case wire::Op::kRegisterNode: {
            const std::string cls = r.text();
            std::vector<std::string> ids(r.u32());
            for (auto& id : ids)
                id = r.text();
            auto [error, id] = registerNode(cls, ids);
            a.u32(error).text(id);
            break;
        }
        case wire::Op::kInstallNode:
            change(bindNode(r.text(), true));
            break;
        case wire::Op::kRemoveNode:
            change(removeNode(r.text()));
            break;
        case wire::Op::kListNodes: {
            const auto guid = platform::parseGuid(r.text());
            const std::string enumerator = r.text();
            r.u32();  // present only: every node of the daemon is present
            std::vector<std::string> ids;
            std::lock_guard lock(m_);
            if (guid && *guid == platform::kVirtualAudioInterfaceClass)
                for (auto& n : nodes_)
                    if (n->bound && (enumerator.empty() || sameText(enumerator, n->id))) ids.push_back(n->id);
            a.u32(0).u32(static_cast<std::uint32_t>(ids.size()));
            for (auto& id : ids)
                a.text(id);
            break;
        }
        case wire::Op::kConfirmNode: {
            std::lock_guard lock(m_);
            a.u32(findNode(r.text()) ? 0 : err::kNoSuchDevinst);
            break;
        }
        case wire::Op::kHardwareIds:
        case wire::Op::kChildren: {
            std::lock_guard lock(m_);
            auto node = findNode(r.text());
            std::vector<std::string> texts;
            std::uint32_t error = node ? 0 : err::kNoSuchDevinst;
            // The hardware ids are known from the registration on. Children exist only once the
            // node is bound; before that the answer is kNotFound, which differs from that for an
            // unknown node.
            if (node && op == wire::Op::kHardwareIds)
                texts = node->hardwareIds;
            else if (node && !node->bound)
                error = err::kNotFound;
            else if (node)
                for (auto& e : node->endpoints)
                    texts.push_back("SWD\\MMDEVAPI\\" + e.id);
            a.u32(error).u32(static_cast<std::uint32_t>(texts.size()));
            for (auto& t : texts)
                a.text(t);
            break;
        }
        case wire::Op::kInterfaceList: {
            const auto guid = platform::parseGuid(r.text());
            std::vector<std::string> paths;
            std::lock_guard lock(m_);
            if (guid && *guid == platform::kVirtualAudioInterfaceClass)
                for (auto& n : nodes_)
                    if (n->bound) paths.push_back(n->interfacePath);
            a.u32(platform::config_result::kSuccess).u32(static_cast<std::uint32_t>(paths.size()));
            for (auto& p : paths)
                a.text(p);
            break;
        }
        case wire::Op::kEndpoints: {
            const std::uint32_t mask = r.u32();
            std::vector<const Endpoint*> list;
            std::lock_guard lock(m_);
            for (auto& n : nodes_)
                if (n->bound)
                    for (auto& e : n->endpoints)
                        if ((e.state & mask) != 0) list.push_back(&e);
            a.u32(0).u32(static_cast<std::uint32_t>(list.size()));
            for (auto* e : list)
                a.text(e->id).u32(static_cast<std::uint32_t>(e->flow)).u32(e->state);
            break;
        }
        case wire::Op::kSetDescription:
        case wire::Op::kGetDescription:
        case wire::Op::kSetEndpointState: {
            const std::string id = r.text();
            std::lock_guard lock(m_);
            Endpoint* found = nullptr;
            for (auto& n : nodes_)
                for (auto& e : n->endpoints)
                    if (n->bound && sameText(e.id, id)) found = &e;
            if (op == wire::Op::kSetEndpointState) {
                const std::uint32_t state = r.u32();
                if (found) found->state = state;
                a.u32(found ? 0 : err::kNotFound);
                break;
            }
            a.u32(static_cast<std::uint32_t>(found ? platform::endpoint_result::kOk
                                                   : platform::endpoint_result::kNotFound));
            if (op == wire::Op::kSetDescription && found) found->description = r.text();
            if (op == wire::Op::kGetDescription) a.text(found ? found->description : std::string());
            break;
        }
        case wire::Op::kEndpointClient:
            record(r.u32() != 0 ? "endpoint client registered" : "endpoint client unregistered");
            a.u32(0);
            break;
        case wire::Op::kChannelClosed: {
            const std::uint32_t token = r.u32();
            std::unique_lock lock(m_);
            // Waits until the channel has really been closed on the daemon's side, which happens
            // some time after the client let go of its socket. A token that is not in the set,
            // even one never given out, counts as closed.
            modelChanged_.wait_for(lock, kAnswerWait,
                                   [&] { return openTokens_.count(token) == 0 || stopping_; });
            a.u32(openTokens_.count(token) == 0 ? 0 : err::kGenFailure);
            break;
        }
        case wire::Op::kRestartPrompt:
            record("prompt shown");
            a.u32(0);
            break;
        case wire::Op::kAddDevice: {
            auto [error, id] = registerNode("MEDIA", {"Root\\VirtualAudioVeldor"});
            if (error == 0) error = bindNode(id, false).error;
            a.u32(error).text(id);
            break;
        }
        case wire::Op::kLateCount: {
            std::lock_guard lock(m_);
            auto node = findNode(r.text());
            a.u32(node ? 0 : err::kNoSuchDevinst).u64(node ? node->late.load() : 0);
            break;
        }
        case wire::Op::kSinkFrames: {
            // The sink is fetched under the model lock but read after its release, since reading a
            // long file would hold up everyone else. Sinks outlive their nodes, so this still
            // works after the device has been removed.
            std::shared_ptr<Sink> sink;
            {
                std::lock_guard lock(m_);
                auto it = sinks_.find(lower(r.text()));
                if (it != sinks_.end()) sink = it->second;
            }
            if (!sink) {
                a.u32(err::kNoSuchDevinst).text({}).u64(0).bytes({});
                break;
            }
            const std::vector<int> samples = sink->readBack();
            a.u32(0).text(sink->path).u64(samples.size() / kChannels);
            a.bytes(std::as_bytes(std::span<const int>(samples)));
            break;
        }
        case wire::Op::kSetSource: {
            const std::string id = r.text();
            const std::string path = r.text();
            const std::uint64_t seed = r.u64();
            std::uint32_t error = 0;
            std::vector<int> wav;
            // Loaded before the lock is taken. An empty path leaves `wav` empty, which brings back
            // the pattern with the given seed. If loading fails, neither the node nor an open
            // channel is changed.
            if (!path.empty()) wav = readWavSource(path, error);
            std::shared_ptr<ChannelState> open;
            {
                std::lock_guard lock(m_);
                auto node = findNode(id);
                if (!node) error = err::kNoSuchDevinst;
                if (error == 0) {
                    node->wavSource = wav;
                    node->seed = seed;
                    open = node->channel;
                }
            }
            // An open channel plays the new source from its next read on, from its beginning, as
            // an application that starts playing into the device.
            if (open) {
                // Taken after the model lock has been released. The source, seed and position
                // change together, so a read sees either the old source or the new one from its
                // beginning.
                std::lock_guard guard(open->lock);
                open->wavSource = std::move(wav);
                open->seed = seed;
                open->position = 0;
            }
            a.u32(error);
            break;
        }
        case wire::Op::kSetPaced: {
            std::lock_guard lock(m_);
            paced_ = r.u32() != 0;
            a.u32(0);
            break;
        }
        case wire::Op::kInjectFault: {
            const std::string id = r.text();
            FaultSpec f;
            f.fault = static_cast<Fault>(r.u32());
            f.passFirst = r.u32();
            f.bytes = r.u32();
            std::lock_guard lock(m_);
            auto node = findNode(id);
            if (node) node->faults.push_back(f);
            a.u32(node ? 0 : err::kNoSuchDevinst);
            break;
        }
        case wire::Op::kSetDriverRestart: {
            std::lock_guard lock(m_);
            restartNeeded_ = r.u32() != 0;
            a.u32(0);
            break;
        }
        case wire::Op::kSetRemovalOrder: {
            std::lock_guard lock(m_);
            removalOrder_ = static_cast<RemovalOrder>(r.u32());
            a.u32(0);
            break;
        }
        case wire::Op::kSetRemovalWait: {
            std::lock_guard lock(m_);
            removalWait_ = std::chrono::milliseconds(r.u32());
            a.u32(0);
            break;
        }
        case wire::Op::kRecords: {
            std::lock_guard lock(m_);
            a.u32(static_cast<std::uint32_t>(records_.size()));
            for (auto& t : records_)
                a.text(t);
            break;
        }
        case wire::Op::kNodeInfo: {
            std::lock_guard lock(m_);
            auto node = findNode(r.text());
            a.u32(node ? 0 : err::kNoSuchDevinst);
            a.u32(node && node->bound ? 1 : 0).u32(node && node->channel ? 1 : 0);
            a.text(node ? node->interfacePath : std::string());
            a.text(node ? node->endpoints[0].id : std::string())
                .text(node ? node->endpoints[1].id : std::string());
            break;
        }
        case wire::Op::kShutdown:
            a.u32(0);
            // Answered before stop(), which shuts this very socket together with all the others.
            // The return then skips the common send at the end.
            wire::sendMessage(socket, a.message());
            stop();
            return;
        default:
            return;  // no answer: the client sees the end
    }
    wire::sendMessage(socket, a.message());
}

int Daemon::run() {
    int error = 0;
    // Port 0 lets the system choose a free port. The one it picked is read back and passed on
    // through the address file and through the owner's connection or standard output.
    const SocketHandle listening =
        platform::listenTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), 0, &error);
    if (listening == platform::kNoSocket) {
        std::fprintf(stderr, "quiral-vdriver: cannot listen: %s\n", platform::socketErrorText(error).c_str());
        return 1;
    }
    wire::Address address;
    address.port = platform::localPort(listening);
    const std::string addressText = wire::addressText(address);
    {
        std::ofstream file(options_.root / "address", std::ios::trunc);
        file << addressText << "\n";
    }
    SocketHandle owner = platform::kNoSocket;
    // With an owner, the daemon reports to it and lives no longer than that connection, so it does
    // not outlast a program that crashed. Without one, only a kShutdown request ends it.
    if (options_.ownerPort != 0) {
        owner = platform::connectTcp(address.ip, options_.ownerPort, &error);
        wire::Writer hello(wire::Op::kHello);
        hello.text(addressText);
        if (owner == platform::kNoSocket || !wire::sendMessage(owner, hello.message())) {
            platform::closeSocket(owner);
            platform::closeSocket(listening);
            return 1;
        }
        track(owner);
        // The owner's end, or its shutdown request, ends the daemon.
        startThread([this, owner] {
            std::vector<std::uint8_t> body;
            while (wire::receiveMessage(owner, body)) {
                wire::Reader r(body);
                if (r.op() == wire::Op::kShutdown) break;
            }
            stop();
        });
    } else {
        std::printf("%s\n", addressText.c_str());
        std::fflush(stdout);
    }
    std::vector<SocketHandle> listen{listening};
    std::vector<char> ready;
    while (true) {
        platform::waitReadable(listen, waker_, ready);
        {
            // Looked at after every wake-up, before the ready list, because stop() wakes the loop
            // without any connection having arrived.
            std::lock_guard lock(m_);
            if (stopping_) break;
        }
        if (ready.empty() || ready[0] == 0) continue;
        const platform::AcceptedConnection c = platform::acceptConnection(listening);
        if (c.socket == platform::kNoSocket) continue;
        // Finished threads are collected when a new connection arrives, so their number does not
        // grow with the count of requests served.
        reapWorkers();
        wire::sendPromptly(c.socket);
        track(c.socket);
        {
            // Closes the gap between accept and track(): a stop that went through the tracked
            // sockets before this one was added has already set the flag, and the socket is shut
            // here. A later stop finds it in the set.
            std::lock_guard lock(m_);
            if (stopping_) wire::shutdownBoth(c.socket);
        }
        startThread([this, socket = c.socket] { serveConnection(socket); });
    }
    platform::closeSocket(listening);
    // Threads may start threads (a removal mid-stream) until the last one is joined.
    while (true) {
        // The list is swapped out and joined without the lock, since the threads still need it for
        // untrack and startThread. Each round shuts the sockets again and takes up threads started
        // in the meantime, until a round finds none.
        std::list<std::unique_ptr<Worker>> threads;
        {
            std::lock_guard lock(threadsLock_);
            threads.swap(threads_);
            for (SocketHandle s : sockets_)
                wire::shutdownBoth(s);
        }
        if (threads.empty()) break;
        for (auto& w : threads)
            w->thread.join();
    }
    // Closed only now, because the owner's thread was receiving on it until it was joined.
    platform::closeSocket(owner);
    {
        // Letting go of the sinks closes their WAV files, which has to happen before the folder
        // they are in is deleted.
        std::lock_guard lock(m_);
        nodes_.clear();
        sinks_.clear();
        classRegistrants_.clear();
    }
    std::error_code ignored;
    if (options_.removeRoot)
        std::filesystem::remove_all(options_.root, ignored);
    else
        std::filesystem::remove(options_.root / "address", ignored);
    return 0;
}

}  // namespace

int runDaemon(const DaemonOptions& options) {
    Daemon daemon(options);
    return daemon.run();
}

}  // namespace vdriver
