/*
 * Turns device calls into requests to a daemon over TCP, and its answers into the error codes
 * callers expect. Control calls go through request(), which opens and closes a connection each
 * time. The node, list and endpoint objects hold the ids that later requests name, so registering
 * or enumerating comes before the calls that use them. A transfer has two steps on the channel's
 * own socket: issuing reads a first answer, and complete() reads the second. The table of open
 * channels is shared by all threads under its own lock.
 */
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "device_backend.h"
#include "platform/devices_standin.h"
#include "platform/text.h"
#include "platform/whole_file.h"

// The stand-in backend. Control calls take one connection each; an open channel and each
// notification registration keep a connection of their own, so that a registration's thread
// blocks nobody else's.

namespace platform::standin {

namespace wire = vdriver_wire;

namespace {

SocketHandle connectDaemon() {
    auto address = wire::configuredAddress();
    // A missing address and a failed connection look the same to callers: both give kNoSocket.
    // Otherwise the caller owns the socket and must close it.
    if (!address) return kNoSocket;
    int error = 0;
    const SocketHandle s = connectTcp(address->ip, address->port, &error);
    if (s != kNoSocket) wire::sendPromptly(s);
    return s;
}

// Sends one control request and takes its answer; false when the daemon cannot be reached.
bool request(wire::Writer& message, std::vector<std::uint8_t>& answer) {
    const SocketHandle s = connectDaemon();
    if (s == kNoSocket) return false;
    const bool ok = wire::sendMessage(s, message.message()) && wire::receiveMessage(s, answer);
    closeSocket(s);
    // From here on the answer starts at its first value, so a Reader over it goes straight to
    // u32(). Code that calls receiveMessage itself still has the operation in front and must read
    // op() first. There is always a byte to erase, as receiveMessage refuses an empty body.
    if (ok) answer.erase(answer.begin());  // the operation, which the answer repeats
    return ok;
}

// The daemon cannot be reached, or answered nonsense: to the caller the device is not working.
constexpr std::uint32_t kUnreachable = device_error::kGenFailure;

// Reads a count and then that many texts. A short answer is not reported here, so the caller must
// test ok() before relying on the result.
std::vector<std::u16string> readTexts(wire::Reader& r) {
    std::vector<std::u16string> texts(r.u32());
    for (auto& t : texts)
        t = r.text16();
    return texts;
}

// The package's text; the daemon may not see the caller's file system (a Windows path under Wine).
bool readPackage(std::u16string_view infPath, std::string& text, std::uint32_t& error) {
    std::string reason;
    // The reason is dropped: any failure to read the file is reported as kFileNotFound.
    if (!readWholeFile(utf16ToUtf8(infPath), text, reason)) {
        error = device_error::kFileNotFound;
        return false;
    }
    return true;
}

// For operations answered by an error and a restart flag. Both are read before ok() is tested, so
// an answer that breaks off after the error gives kUnreachable and no restart, not half a result.
DeviceChange changeRequest(wire::Writer& message) {
    std::vector<std::uint8_t> answer;
    if (!request(message, answer)) return {kUnreachable, false};
    wire::Reader r(answer);
    DeviceChange c;
    c.error = r.u32();
    c.restartNeeded = r.u32() != 0;
    return r.ok() ? c : DeviceChange{kUnreachable, false};
}

// The same for operations whose answer is an error alone.
std::uint32_t errorRequest(wire::Writer& message) {
    std::vector<std::uint8_t> answer;
    if (!request(message, answer)) return kUnreachable;
    wire::Reader r(answer);
    const std::uint32_t error = r.u32();
    return r.ok() ? error : kUnreachable;
}

}  // namespace

DeviceChange installDriverPackage(std::u16string_view infPath) {
    std::string text;
    std::uint32_t error = 0;
    // The package is read before the daemon is contacted, so a missing file is reported as such
    // even when the daemon is down.
    if (!readPackage(infPath, text, error)) return {error, false};
    wire::Writer m(wire::Op::kInstallDriver);
    m.text(text);
    return changeRequest(m);
}

DeviceChange updateDevicesOfHardwareId(std::u16string_view hardwareId, std::u16string_view infPath) {
    std::string text;
    std::uint32_t error = 0;
    if (!readPackage(infPath, text, error)) return {error, false};
    wire::Writer m(wire::Op::kUpdateDriver);
    m.text16(hardwareId).text(text);
    return changeRequest(m);
}

InfClass readInfClass(std::u16string_view infPath) {
    InfClass result;
    std::string text;
    if (!readPackage(infPath, text, result.error)) return result;
    wire::Writer m(wire::Op::kInfClass);
    m.text(text);
    std::vector<std::uint8_t> answer;
    if (!request(m, answer)) {
        result.error = kUnreachable;
        return result;
    }
    wire::Reader r(answer);
    result.error = r.u32();
    // Values must be taken in the order they were sent, so the GUID and the name are read even
    // when the error is not zero.
    const auto guid = parseGuid(r.text());
    result.className = r.text16();
    // A GUID that does not parse counts as a bad answer only when the daemon reports success.
    // Beside a daemon error, that error stands and classGuid is left alone.
    if (!r.ok() || (result.error == 0 && !guid))
        result.error = kUnreachable;
    else if (guid)
        result.classGuid = *guid;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Nodes

namespace {

// A new node grows in this process until registerNode sends it to the daemon. created_ opens the
// way to the hardware ids and registration; a non-empty id_ opens the way to installing, removing
// and asking for the id.
class StandinNewNode final : public NewDeviceNode::Impl {
  public:
    std::uint32_t error() const noexcept override { return 0; }

    std::uint32_t createElement(std::u16string_view className) override {
        if (className.empty() || created_) return device_error::kInvalidParameter;
        className_ = className;
        created_ = true;
        return 0;
    }

    std::uint32_t setHardwareIds(const std::vector<std::u16string>& ids) override {
        if (!created_) return device_error::kInvalidParameter;
        hardwareIds_ = ids;
        return 0;
    }

    std::uint32_t registerNode() override {
        // A non-empty id_ marks a node already registered, so success is possible once. A failed
        // attempt leaves id_ empty, and the call may be repeated.
        if (!created_ || !id_.empty()) return device_error::kInvalidParameter;
        wire::Writer m(wire::Op::kRegisterNode);
        // The count goes ahead of the texts so that the daemon knows how many follow: with two ids
        // the message holds the class name, 2, and the two ids.
        m.text16(className_).u32(static_cast<std::uint32_t>(hardwareIds_.size()));
        for (const auto& id : hardwareIds_)
            m.text16(id);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) return kUnreachable;
        wire::Reader r(answer);
        const std::uint32_t error = r.u32();
        std::u16string id = r.text16();
        if (!r.ok()) return kUnreachable;
        // The id is kept only with error 0; anything else would make the later calls treat the
        // node as registered.
        if (error == 0) id_ = std::move(id);
        return error;
    }

    DeviceChange installDriver() override {
        if (id_.empty()) return {device_error::kNoSuchDevinst, false};
        wire::Writer m(wire::Op::kInstallNode);
        m.text16(id_);
        return changeRequest(m);
    }

    std::uint32_t instanceId(std::u16string& id) const override {
        if (id_.empty()) return device_error::kNoSuchDevinst;
        id = id_;
        return 0;
    }

    DeviceChange removeNode() override {
        if (id_.empty()) return {device_error::kNoSuchDevinst, false};
        wire::Writer m(wire::Op::kRemoveNode);
        m.text16(id_);
        // id_ stays set after removal, so instanceId() still answers and another removal is again
        // decided by the daemon.
        return changeRequest(m);
    }

  private:
    bool created_ = false;
    std::u16string className_;
    std::vector<std::u16string> hardwareIds_;
    std::u16string id_;  // once registered
};

// A snapshot of instance ids, fetched once by the constructor. An index means the same node for
// the object's whole life, while hardware ids, children and confirmation are asked of the daemon
// by id at the time of the call.
class StandinList final : public DeviceList::Impl {
  public:
    StandinList(const DeviceGuid& interfaceClass, std::u16string_view enumerator, bool presentOnly) {
        wire::Writer m(wire::Op::kListNodes);
        m.text(guidText(interfaceClass)).text16(enumerator).u32(presentOnly ? 1 : 0);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) {
            error_ = kUnreachable;
            return;
        }
        wire::Reader r(answer);
        error_ = r.u32();
        ids_ = readTexts(r);
        if (!r.ok()) {
            // A garbled answer leaves no partial list, so each index then gives kNoMoreItems.
            error_ = kUnreachable;
            ids_.clear();
        }
    }

    std::uint32_t error() const noexcept override { return error_; }

    std::uint32_t element(std::uint32_t index) const override {
        // With three ids, indexes 0 to 2 give 0 and index 3 gives kNoMoreItems, which ends a
        // caller's walk.
        return index < ids_.size() ? 0 : device_error::kNoMoreItems;
    }

    std::uint32_t instanceId(std::uint32_t index, std::u16string& id) const override {
        if (index >= ids_.size()) return device_error::kNoMoreItems;
        id = ids_[index];
        return 0;
    }

    std::uint32_t hardwareIds(std::uint32_t index, std::vector<std::u16string>& ids) const override {
        if (index >= ids_.size()) return device_error::kNoMoreItems;
        wire::Writer m(wire::Op::kHardwareIds);
        m.text16(ids_[index]);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) return kUnreachable;
        wire::Reader r(answer);
        const std::uint32_t error = r.u32();
        // The caller's vector is replaced as soon as an answer arrives, even if an error is then
        // returned. A bad index or a failed request leaves it untouched.
        ids = readTexts(r);
        return r.ok() ? error : kUnreachable;
    }

    std::uint32_t confirmNode(std::uint32_t index) const override {
        if (index >= ids_.size()) return device_error::kNoMoreItems;
        wire::Writer m(wire::Op::kConfirmNode);
        m.text16(ids_[index]);
        return errorRequest(m);
    }

    DeviceChange removeNode(std::uint32_t index) const override {
        if (index >= ids_.size()) return {device_error::kNoMoreItems, false};
        wire::Writer m(wire::Op::kRemoveNode);
        m.text16(ids_[index]);
        return changeRequest(m);
    }

    DeviceList::Children children(std::uint32_t index, std::size_t bufferBytes) const override {
        DeviceList::Children c;
        if (index >= ids_.size()) {
            c.error = device_error::kNoMoreItems;
            return c;
        }
        wire::Writer m(wire::Op::kChildren);
        m.text16(ids_[index]);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) {
            c.error = kUnreachable;
            return c;
        }
        wire::Reader r(answer);
        c.error = r.u32();
        c.entries = readTexts(r);
        if (!r.ok()) c.error = kUnreachable;
        // Entries accompany error 0 only; a daemon error and an unreadable answer both end here
        // with an empty list.
        if (c.error != 0) {
            c.entries.clear();
            return c;
        }
        // The property as the system stores it: each text with its zero, then one more zero.
        std::size_t units = 1;
        // Entries of 3 and 4 units need 1 + 4 + 5 = 10 units, or 20 bytes: a buffer of 20 is
        // enough and one of 19 is not. An empty list still needs one unit.
        for (const auto& e : c.entries)
            units += e.size() + 1;
        if (units * sizeof(char16_t) > bufferBytes) {
            c.error = device_error::kInsufficientBuffer;
            c.entries.clear();
            return c;
        }
        c.propertyType = kDevicePropertyStringList;
        return c;
    }

  private:
    std::uint32_t error_ = 0;
    std::vector<std::u16string> ids_;
};

}  // namespace

// The class GUID is not used: the registration request carries the class name given to
// createElement.
std::unique_ptr<NewDeviceNode::Impl> newDeviceNode(const DeviceGuid&) {
    return std::make_unique<StandinNewNode>();
}

std::unique_ptr<DeviceList::Impl> deviceList(const DeviceGuid& interfaceClass, std::u16string_view enumerator,
                                             bool presentOnly) {
    return std::make_unique<StandinList>(interfaceClass, enumerator, presentOnly);
}

InterfaceList presentInterfaces(const DeviceGuid& interfaceClass) {
    InterfaceList list;
    wire::Writer m(wire::Op::kInterfaceList);
    m.text(guidText(interfaceClass));
    std::vector<std::uint8_t> answer;
    if (!request(m, answer)) {
        list.result = config_result::kFailure;
        return list;
    }
    wire::Reader r(answer);
    list.result = r.u32();
    // Builds one block of zero-terminated paths with a further zero at the end. The paths "ab" and
    // "c" become a, b, 0, c, 0, 0, six units in all; with no paths the block is a single zero.
    for (const auto& path : readTexts(r)) {
        list.buffer += path;
        list.buffer.push_back(u'\0');
    }
    list.buffer.push_back(u'\0');
    // Replaces the whole list, so paths gathered from a broken answer do not reach the caller.
    if (!r.ok()) list = InterfaceList{config_result::kFailure, {}};
    return list;
}

// ---------------------------------------------------------------------------------------------
// Notifications

namespace {

// One registration: its connection, and the thread that reads its events and calls back.
class Registration final : public DeviceNotification::Impl {
  public:
    Registration(SocketHandle socket, DeviceNotifyCallback callback, void* context)
        : socket_(socket), thread_([this, callback, context] { serve(callback, context); }) {}

    ~Registration() override {
        // The daemon ends its side on our end; the thread then sees the end and returns.
        wire::shutdownSending(socket_);
        // A thread cannot join itself, so the two cases differ. From any other thread this waits
        // for a callback in progress; the caller must therefore hold no lock that the callback
        // needs.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // ended from its own callback: it returns when that callback does
        else
            thread_.join();
        closeSocket(socket_);
    }

  private:
    // Runs on the registration's thread. Each event is acknowledged with the callback's return
    // value before the next is read, so callbacks of one registration never overlap and a slow one
    // delays those after it. A closed connection, an unexpected operation, a short event or a
    // failed send ends the loop.
    void serve(DeviceNotifyCallback callback, void* context) {
        std::vector<std::uint8_t> body;
        while (wire::receiveMessage(socket_, body)) {
            wire::Reader r(body);
            if (r.op() != wire::Op::kEvent) break;
            const auto action = static_cast<DeviceNotifyAction>(r.u32());
            const std::u16string link = r.text16();
            if (!r.ok()) break;
            const std::uint32_t answer = callback(context, action, link);
            wire::Writer ack(wire::Op::kAck);
            ack.u32(answer);
            if (!wire::sendMessage(socket_, ack.message())) break;
        }
    }

    // Must stay declared before thread_: members are initialised in this order, and the thread
    // reads the socket as soon as it starts.
    SocketHandle socket_;
    std::thread thread_;
};

// Sends the watch request and reads the daemon's first answer here, before the thread exists, so
// that the socket never has two readers. Until a Registration takes it over, the socket belongs to
// this function and is closed on each failing path. On failure, out is unchanged.
std::uint32_t registerOn(wire::Writer& watch, DeviceNotifyCallback callback, void* context,
                         DeviceNotification& out) {
    if (callback == nullptr) return config_result::kInvalidData;
    const SocketHandle s = connectDaemon();
    if (s == kNoSocket) return config_result::kFailure;
    std::vector<std::uint8_t> answer;
    if (!wire::sendMessage(s, watch.message()) || !wire::receiveMessage(s, answer)) {
        closeSocket(s);
        return config_result::kFailure;
    }
    wire::Reader r(answer);
    // Steps over the operation byte, which is still present because the answer did not come
    // through request().
    r.op();
    const std::uint32_t result = r.u32();
    if (!r.ok() || result != config_result::kSuccess) {
        closeSocket(s);
        return r.ok() ? result : config_result::kFailure;
    }
    // The new registration is already running when the assignment ends one that out held before.
    out = DeviceNotification(std::make_unique<Registration>(s, callback, context));
    return config_result::kSuccess;
}

}  // namespace

std::uint32_t registerInterfaceNotification(const DeviceGuid& interfaceClass, DeviceNotifyCallback callback,
                                            void* context, DeviceNotification& out) {
    wire::Writer m(wire::Op::kWatchClass);
    m.text(guidText(interfaceClass));
    return registerOn(m, callback, context, out);
}

// ---------------------------------------------------------------------------------------------
// Channels

// An open channel's connection. The transferring thread is the only one that receives on it;
// cancelling and closing only send, under the send lock. The socket is closed with the last
// reference, so a transfer under way never reads a reused socket.
struct Channel {
    SocketHandle socket = kNoSocket;
    // The daemon's number for this channel, by which requests on other connections refer to it.
    std::uint32_t token = 0;
    std::mutex sendLock;

    ~Channel() { closeSocket(socket); }

    bool send(wire::Writer& m) {
        // One message may take several send calls. Without the lock, a cancel from another thread
        // could land in the middle of a transfer's message.
        std::lock_guard lock(sendLock);
        return wire::sendMessage(socket, m.message());
    }
};

namespace {

// Handles are multiples of four, as the system's are, never reused within a process, and far above
// any the system gives (its handle values stay below 2^24), so that a closed one is still known.
constexpr ChannelHandle kFirstHandle = ChannelHandle{0x5D} << 40;

// The lock guards both the map and the next handle. Sharing ownership of a Channel lets a thread
// go on using one that closeChannel has just taken out of the map.
struct ChannelTable {
    std::mutex lock;
    std::map<ChannelHandle, std::shared_ptr<Channel>> open;
    ChannelHandle next = kFirstHandle;
};

ChannelTable& channels() {
    static ChannelTable table;
    return table;
}

// Returns a reference of its own and lets go of the table lock, so network calls made with the
// channel do not hold up other handles. An unknown or closed handle gives null.
std::shared_ptr<Channel> find(ChannelHandle handle) {
    auto& t = channels();
    std::lock_guard lock(t.lock);
    auto it = t.open.find(handle);
    return it == t.open.end() ? nullptr : it->second;
}

}  // namespace

ChannelHandle openChannel(std::u16string_view controlPath, std::uint32_t& error) {
    const SocketHandle s = connectDaemon();
    if (s == kNoSocket) {
        // To the caller, an unreachable daemon looks like a device that is not there.
        error = device_error::kFileNotFound;
        return kNoChannel;
    }
    wire::Writer m(wire::Op::kOpen);
    m.text16(controlPath);
    std::vector<std::uint8_t> answer;
    if (!wire::sendMessage(s, m.message()) || !wire::receiveMessage(s, answer)) {
        closeSocket(s);
        error = device_error::kFileNotFound;
        return kNoChannel;
    }
    wire::Reader r(answer);
    r.op();
    error = r.u32();
    const std::uint32_t token = r.u32();
    // The socket is still owned here, so it is closed before leaving. A short answer overrides
    // whatever error value was read from it.
    if (!r.ok() || error != 0) {
        closeSocket(s);
        if (!r.ok()) error = kUnreachable;
        return kNoChannel;
    }
    auto channel = std::make_shared<Channel>();
    channel->socket = s;
    channel->token = token;
    auto& t = channels();
    std::lock_guard lock(t.lock);
    const ChannelHandle handle = t.next;
    // The first handle is 0x5D0000000000 and the next 0x5D0000000004. The counter only goes up,
    // which keeps a closed handle from naming a later channel.
    t.next += 4;
    t.open.emplace(handle, std::move(channel));
    return handle;
}

bool ownsChannel(ChannelHandle handle) noexcept {
    // Compares the range and not the table, so a closed handle is still recognised and no lock is
    // taken.
    return handle >= kFirstHandle;
}

void cancelChannelIo(ChannelHandle handle) noexcept {
    // Sends without waiting for an answer: receiving here would take messages meant for the
    // transferring thread. A handle not in the table is ignored.
    if (auto channel = find(handle)) {
        wire::Writer m(wire::Op::kCancel);
        channel->send(m);
    }
}

void closeChannel(ChannelHandle handle) noexcept {
    std::shared_ptr<Channel> channel;
    {
        auto& t = channels();
        std::lock_guard lock(t.lock);
        auto it = t.open.find(handle);
        if (it == t.open.end()) return;
        // Taking the channel out under the table lock decides between two closers: the second
        // finds nothing and returns. From then on find() fails for new transfers too.
        channel = std::move(it->second);
        t.open.erase(it);
    }
    {
        wire::Writer m(wire::Op::kClose);
        // One hold of the lock covers the message and the shutdown, so no other message can slip
        // in between. Channel::send takes the same lock, which is not recursive, and so cannot be
        // called here.
        std::lock_guard lock(channel->sendLock);
        wire::sendMessage(channel->socket, m.message());
        wire::shutdownSending(channel->socket);
    }
    // As a handle's close, this one is done when it returns: the next open finds the device free.
    wire::Writer closed(wire::Op::kChannelClosed);
    // The channel's own sending side is shut by now, so the question goes over a new connection
    // and names the channel by its token. Its answer is awaited but not examined.
    closed.u32(channel->token);
    std::vector<std::uint8_t> answer;
    request(closed, answer);
}

std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out) {
    auto channel = find(handle);
    if (!channel) return config_result::kInvalidData;
    wire::Writer m(wire::Op::kWatchHandle);
    m.u32(channel->token);
    return registerOn(m, callback, context, out);
}

namespace {

// Sends the request and waits for the daemon's first answer. Only kIoPending arms t for
// complete(); any other value, zero included, is returned with t.issued still false. A failed send
// is reported as an invalid handle, and a connection that ends before the answer as an aborted
// operation.
std::uint32_t issued(Transfer& t, std::shared_ptr<Channel> channel, wire::Writer& m) {
    if (!channel->send(m)) return device_error::kInvalidHandle;
    std::vector<std::uint8_t> answer;
    if (!wire::receiveMessage(channel->socket, answer)) return device_error::kOperationAborted;
    wire::Reader r(answer);
    if (r.op() != wire::Op::kIssued) return kUnreachable;
    const std::uint32_t error = r.u32();
    if (!r.ok()) return kUnreachable;
    if (error == device_error::kIoPending) {
        t.channel = std::move(channel);
        t.issued = true;
    }
    return error;
}

}  // namespace

std::uint32_t issueWrite(Transfer& t, ChannelHandle handle, std::span<const std::byte> bytes) {
    // Clears an earlier use first, so that after a failed issue complete() cannot wait on an old
    // channel.
    t = Transfer{};
    auto channel = find(handle);
    if (!channel) return device_error::kInvalidHandle;
    wire::Writer m(wire::Op::kWrite);
    m.bytes(bytes);
    return issued(t, std::move(channel), m);
}

std::uint32_t issueRead(Transfer& t, ChannelHandle handle, std::span<std::byte> bytes) {
    t = Transfer{};
    auto channel = find(handle);
    if (!channel) return device_error::kInvalidHandle;
    wire::Writer m(wire::Op::kRead);
    m.u32(static_cast<std::uint32_t>(bytes.size()));
    // The request carries only the size; the place for the data is remembered on this side. It is
    // set after the reset above, which would otherwise wipe it.
    t.readInto = bytes;
    return issued(t, std::move(channel), m);
}

ChannelTransfer::Completion complete(Transfer& t) {
    ChannelTransfer::Completion c;
    if (!t.issued) {
        c.error = device_error::kIoIncomplete;
        return c;
    }
    std::vector<std::uint8_t> answer;
    // Blocks until the daemon's second message arrives or the connection ends.
    const bool received = wire::receiveMessage(t.channel->socket, answer);
    // The transfer is over whatever the answer says, so a repeated call gives kIoIncomplete. If
    // the handle was closed meanwhile, this may be the last reference, and the socket closes here.
    t.channel.reset();
    t.issued = false;
    if (!received) {
        c.error = device_error::kOperationAborted;
        return c;
    }
    wire::Reader r(answer);
    const bool completed = r.op() == wire::Op::kCompleted;
    c.error = r.u32();
    c.transferred = r.u32();
    const auto data = r.bytes();
    // More data than the buffer holds is refused before the copy: 17 bytes for a 16-byte read give
    // kUnreachable and a count of 0. A write leaves readInto empty, so data in its completion is
    // refused as well.
    if (!completed || !r.ok() || data.size() > t.readInto.size()) return {kUnreachable, 0};
    // memcpy must not be given a null pointer, even for zero bytes, and an empty span may hold
    // one.
    if (!data.empty()) std::memcpy(t.readInto.data(), data.data(), data.size());
    return c;
}

// ---------------------------------------------------------------------------------------------
// Endpoints

namespace {

// Indexes refer to the latest enumerate(), which must therefore come first. Enumerating again
// replaces the endpoints and forgets which property stores were opened.
class StandinEndpoints final : public EndpointEnumerator::Impl {
  public:
    std::int32_t result() const noexcept override { return endpoint_result::kOk; }

    std::int32_t enumerate(std::uint32_t stateMask, std::uint32_t& count) override {
        // Cleared before the request, so a failure leaves a count of 0 and no valid index.
        endpoints_.clear();
        count = 0;
        wire::Writer m(wire::Op::kEndpoints);
        m.u32(stateMask);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) return endpoint_result::kFail;
        wire::Reader r(answer);
        const auto result = static_cast<std::int32_t>(r.u32());
        endpoints_.resize(r.u32());
        for (auto& e : endpoints_) {
            e.id = r.text16();
            // Flow and state are not kept, but must be read to reach the next endpoint's id.
            r.u32();  // flow
            r.u32();  // state
        }
        if (!r.ok()) {
            endpoints_.clear();
            return endpoint_result::kFail;
        }
        count = static_cast<std::uint32_t>(endpoints_.size());
        return result;
    }

    std::int32_t endpointId(std::uint32_t index, std::u16string& id) const override {
        if (index >= endpoints_.size()) return endpoint_result::kInvalidArg;
        id = endpoints_[index].id;
        return endpoint_result::kOk;
    }

    std::int32_t openPropertyStore(std::uint32_t index) override {
        if (index >= endpoints_.size()) return endpoint_result::kInvalidArg;
        // Nothing is sent to the daemon. The mark is what setDeviceDescription() demands; reading
        // a description does not need it.
        endpoints_[index].storeOpen = true;
        return endpoint_result::kOk;
    }

    std::int32_t setDeviceDescription(std::uint32_t index, std::u16string_view text) override {
        if (index >= endpoints_.size() || !endpoints_[index].storeOpen) return endpoint_result::kInvalidArg;
        wire::Writer m(wire::Op::kSetDescription);
        m.text16(endpoints_[index].id).text16(text);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) return endpoint_result::kFail;
        wire::Reader r(answer);
        const auto result = static_cast<std::int32_t>(r.u32());
        return r.ok() ? result : endpoint_result::kFail;
    }

    std::int32_t deviceDescription(std::uint32_t index, std::u16string& text) const override {
        if (index >= endpoints_.size()) return endpoint_result::kInvalidArg;
        wire::Writer m(wire::Op::kGetDescription);
        m.text16(endpoints_[index].id);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) return endpoint_result::kFail;
        wire::Reader r(answer);
        const auto result = static_cast<std::int32_t>(r.u32());
        // The caller's text is overwritten once an answer arrives, even when the result is a
        // failure.
        text = r.text16();
        return r.ok() ? result : endpoint_result::kFail;
    }

    // The client object is neither kept nor called; the daemon is told only that one registers (1)
    // or leaves (0).
    std::int32_t registerNotificationClient(IEndpointNotificationClient&) override { return client(1); }
    std::int32_t unregisterNotificationClient(IEndpointNotificationClient&) override { return client(0); }

  private:
    // The stand-in records the registration; it sends no endpoint notifications.
    static std::int32_t client(std::uint32_t registering) {
        wire::Writer m(wire::Op::kEndpointClient);
        m.u32(registering);
        std::vector<std::uint8_t> answer;
        if (!request(m, answer)) return endpoint_result::kFail;
        wire::Reader r(answer);
        const auto result = static_cast<std::int32_t>(r.u32());
        return r.ok() ? result : endpoint_result::kFail;
    }

    struct Endpoint {
        std::u16string id;
        bool storeOpen = false;
    };
    std::vector<Endpoint> endpoints_;
};

}  // namespace

std::unique_ptr<EndpointEnumerator::Impl> endpointEnumerator() {
    return std::make_unique<StandinEndpoints>();
}

void showRestartPrompt() {
    wire::Writer m(wire::Op::kRestartPrompt);
    std::vector<std::uint8_t> answer;
    // Waits for the daemon's answer but ignores it, so an unreachable daemon means a silent
    // return.
    request(m, answer);
}

}  // namespace platform::standin
