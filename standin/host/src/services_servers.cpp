// Servers: loopback listening sockets, served by one network thread that accepts and calls back.

#include "service_core.h"

#include <cstring>
#include <optional>

namespace host {

namespace {

// The wildcard narrowed to the loopback address of its family; nothing for any other address than
// loopback.
std::optional<platform::IpAddress> Loopback(platform::IpAddress address) {
    if (address.isUnspecified()) {
        return platform::IpAddress::loopback(address.family);
    }
    if (!address.isLoopback()) {
        return std::nullopt;
    }
    return address;
}

// A Windows-layout socket address (family 2: 16 bytes, family 23: 28 bytes; port and address in
// network byte order) as a loopback endpoint; nothing when it is neither the wildcard nor loopback.
std::optional<Endpoint> LoopbackFromWindows(const void* address, std::int32_t length) {
    // The family and port fill the first four bytes, so a shorter buffer cannot even be
    // classified.
    if (address == nullptr || length < 4) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    // The family is little-endian but the port is big-endian: bytes 02 00 1F 90 give family 2 and
    // port 0x1F90, which is 8080.
    const std::uint16_t family = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    Endpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    platform::IpAddress ip;
    if (family == 2 && length >= 16) {
        // Only the IPv6 branch sets ip.family; this one relies on the default of IpAddress.
        std::memcpy(ip.bytes.data(), bytes + 4, 4);
    } else if (family == 23 && length >= 28) {
        ip.family = platform::IpAddress::Family::kIpv6;
        // The IPv6 address starts at offset 8 because four bytes of flow information follow the
        // port. The scope id behind the address is not used.
        std::memcpy(ip.bytes.data(), bytes + 8, 16);
    } else {
        return std::nullopt;
    }
    const std::optional<platform::IpAddress> loopback = Loopback(ip);
    if (!loopback) {
        return std::nullopt;
    }
    endpoint.address = *loopback;
    return endpoint;
}

// Text that does not parse and an address outside loopback give the same empty result.
std::optional<Endpoint> LoopbackFromText(const char* text, std::uint16_t port) {
    const std::optional<platform::IpAddress> parsed = platform::parseIpAddress(text);
    const std::optional<platform::IpAddress> loopback = parsed ? Loopback(*parsed) : std::nullopt;
    if (!loopback) {
        return std::nullopt;
    }
    return Endpoint{*loopback, port};
}

// A refused address is still passed on, as an empty endpoint list, so that PublishListen logs the
// attempt with its raw bytes before it returns 0.
int ListenWindowsAddress(CServiceContext::Core& core, void* handle, const void* address, std::int32_t length,
                         AcceptCallback accept, ServerErrorCallback error, void* ctx) {
    ServerListenRecord record;
    record.handle = handle;
    record.entry = 1;
    // The length is signed; a negative one must not reach the pointer arithmetic below.
    if (address != nullptr && length > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(address);
        record.rawAddress.assign(bytes, bytes + length);
    }
    std::vector<Endpoint> endpoints;
    if (const std::optional<Endpoint> endpoint = LoopbackFromWindows(address, length)) {
        endpoints.push_back(*endpoint);
    }
    return core.PublishListen(handle, std::move(endpoints), accept, error, ctx, std::move(record));
}

// The address list ends with a null pointer. The flags choose the families only when the list is
// null or empty; otherwise they are just recorded.
int ListenPort(CServiceContext::Core& core, void* handle, std::uint16_t port, std::uint32_t flags,
               const char* const* addresses, AcceptCallback accept, ServerErrorCallback error, void* ctx) {
    ServerListenRecord record;
    record.handle = handle;
    record.entry = 2;
    record.flags = flags;
    std::vector<Endpoint> binds;
    bool refused = false;
    if (addresses != nullptr && addresses[0] != nullptr) {
        for (const char* const* a = addresses; *a != nullptr; ++a) {
            // Recorded before it is checked, and the loop goes on after a refusal, so the log
            // holds the full list as the caller gave it.
            record.addresses.emplace_back(*a);
            if (const std::optional<Endpoint> endpoint = LoopbackFromText(*a, port)) {
                binds.push_back(*endpoint);
            } else {
                refused = true;
            }
        }
    } else {
        // Bit 1 asks for IPv4 and bit 2 for IPv6, with IPv4 as the fallback: flags 0 and 1 bind
        // IPv4, 2 binds IPv6 alone, 3 binds both.
        if ((flags & 1U) != 0 || (flags & 2U) == 0) {
            binds.push_back({platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), port});
        }
        if ((flags & 2U) != 0) {
            binds.push_back({platform::IpAddress::loopback(platform::IpAddress::Family::kIpv6), port});
        }
    }
    // One bad address refuses the whole call; listening on the remaining ones would look like
    // success to the caller.
    if (refused) {
        binds.clear();
    }
    return core.PublishListen(handle, std::move(binds), accept, error, ctx, std::move(record));
}

}  // namespace

// Works in three steps: open every socket without the lock, hand them to the server under the
// lock, then close whatever was not handed over. It is all or nothing, returning 1 when each
// endpoint listens and 0 otherwise. A handle that is not a server returns 0 before anything is
// logged.
int CServiceContext::Core::PublishListen(void* handle, std::vector<Endpoint> endpoints, AcceptCallback accept,
                                         ServerErrorCallback error, void* ctx, ServerListenRecord record) {
    // This reference keeps the server object alive while the sockets are opened without the lock.
    auto server = Find<Server>(handle, Kind::Server);
    if (!server) {
        return 0;
    }
    std::vector<platform::SocketHandle> sockets;
    std::uint16_t port = 0;
    bool ok = !endpoints.empty();
    for (const Endpoint& endpoint : endpoints) {
        // One port for all addresses once the system chose it.
        int code = 0;
        // With port 0 and both families, the system may pick 50000 for the first socket; the
        // second is then asked for 50000 rather than for 0.
        const platform::SocketHandle s =
            platform::listenTcp(endpoint.address, port != 0 ? port : endpoint.port, &code);
        if (s == platform::kNoSocket) {
            // Sockets opened before the failure stay in the list and are closed at the end.
            ok = false;
            break;
        }
        sockets.push_back(s);
        port = platform::localPort(s);
    }
    record.ok = ok;
    record.boundPort = ok ? port : 0;
    {
        std::lock_guard lock(mutex_);
        listenLog_.push_back(std::move(record));
        // The handle is looked up again because another thread may have destroyed the server since
        // Find; sockets given to it now would have no owner to close them.
        if (ok && objects_.find(handle) != objects_.end()) {
            server->accept = accept;
            server->error = error;
            server->ctx = ctx;
            // A second listen call adds to the sockets of the first, while the callbacks and
            // context set above then apply to all of them.
            server->sockets.insert(server->sockets.end(), sockets.begin(), sockets.end());
            // The server owns the sockets from here on; without the clear, the loop below would
            // close them.
            sockets.clear();
            // The thread starts with the first successful listen and is shared by all servers of
            // the context. Its captured pointer keeps the core alive until NetLoop returns.
            if (!netThread_.joinable()) {
                netThread_ = std::thread([self = shared_from_this()] { self->NetLoop(); });
            }
        } else {
            ok = false;
        }
    }
    for (platform::SocketHandle s : sockets) {
        platform::closeSocket(s);
    }
    if (!ok) {
        return 0;
    }
    // The network thread may be blocked on the older set of sockets; waking it makes it collect
    // the new ones.
    netWaker_.wake();
    return 1;
}

// Each pass takes a fresh snapshot of the listening sockets, waits on it without the lock, then
// accepts on the ready ones. stop_ is read only at the start of a pass, so a stop request takes
// effect once the current wait and its callbacks are over.
void CServiceContext::Core::NetLoop() {
    std::vector<char> ready;
    while (true) {
        // The two lists run in parallel: owners[i] is the server of sockets[i], repeated when a
        // server has several sockets. The shared pointers keep the servers alive through the wait
        // and the callbacks.
        std::vector<std::shared_ptr<Server>> owners;
        std::vector<platform::SocketHandle> sockets;
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            for (const auto& [handle, object] : objects_) {
                if (object->kind == Kind::Server) {
                    auto server = std::static_pointer_cast<Server>(object);
                    for (platform::SocketHandle s : server->sockets) {
                        sockets.push_back(s);
                        owners.push_back(server);
                    }
                }
            }
        }
        // Waits outside the lock; otherwise no other thread could create, destroy or listen while
        // the network is idle.
        platform::waitReadable(sockets, netWaker_, ready);
        for (std::size_t i = 0; i < owners.size(); ++i) {
            if (ready[i] != 0) {
                Accept(*owners[i], sockets[i]);
            }
        }
    }
}

// Takes one connection from a ready socket. If more are waiting, the socket is still readable on
// the next pass of NetLoop.
void CServiceContext::Core::Accept(Server& server, platform::SocketHandle listening) {
    AcceptCallback accept = nullptr;
    ServerErrorCallback error = nullptr;
    void* ctx = nullptr;
    {
        std::lock_guard lock(mutex_);  // a later listen call may replace them
        accept = server.accept;
        error = server.error;
        ctx = server.ctx;
    }
    platform::AcceptedConnection connection = platform::acceptConnection(listening);
    if (connection.socket == platform::kNoSocket) {
        if (connection.error == 0) {
            return;  // nothing waits any more: the peer gave up before it was taken
        }
        const std::string text = platform::socketErrorText(connection.error);
        // The text is a local string, so its pointer is valid only during the callback. With the
        // gate closed or no error callback, the error is dropped.
        if (GatePass pass{server.gate}; pass && error != nullptr) {
            error(ctx, connection.error, 0, text.data(), text.size());
        }
        return;
    }
    // Zero means not taken, so a closed gate or a missing callback leads to the close below.
    std::int32_t kept = 0;
    if (GatePass pass{server.gate}; pass && accept != nullptr) {
        // The peer address is passed as a pointer into the local connection, so the callback must
        // copy it to keep it. By returning nonzero it takes over the socket and has to close it.
        kept = accept(ctx, static_cast<std::intptr_t>(connection.socket),
                      reinterpret_cast<std::intptr_t>(connection.peer.data()), connection.peerLength);
    }
    if (kept == 0) {
        platform::closeSocket(connection.socket);
    }
}

// Returns a copy made under the lock, so the caller can read it while other threads go on
// listening.
std::vector<ServerListenRecord> CServiceContext::Core::ServerListens() const {
    std::lock_guard lock(mutex_);
    return listenLog_;
}

void* CServiceContext::ServerCreate() {
    return core_->Add(std::make_shared<Server>());
}

void CServiceContext::ServerDestroy(void* handle) {
    core_->Destroy(handle);
}

int CServiceContext::ServerListen(void* handle, const void* address, std::int32_t length,
                                  AcceptCallback accept, ServerErrorCallback error, void* ctx) {
    return ListenWindowsAddress(*core_, handle, address, length, accept, error, ctx);
}

int CServiceContext::ServerListen2(void* handle, std::uint16_t port, std::uint32_t flags,
                                   const char* const* addresses, AcceptCallback accept,
                                   ServerErrorCallback error, void* ctx) {
    return ListenPort(*core_, handle, port, flags, addresses, accept, error, ctx);
}

std::vector<ServerListenRecord> CServiceContext::ServerListens() const {
    return core_->ServerListens();
}

void FillServerEntries(HostInfo& info) {
    info.server_create = [](void* user) -> QuiralHostHandle {
        return user != nullptr ? Context(user)->ServerCreate() : nullptr;
    };
    info.server_destroy = DestroyHandle;
    info.server_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t {
        return Aux(h, "server_aux1", v);
    };
    info.server_listen = [](QuiralHostHandle server, const void* address, std::int32_t size,
                            QuiralServerAcceptCb accept, QuiralServerErrorCb error,
                            void* ctx) -> std::int32_t {
        auto core = CoreOf(server);
        // A handle without a core reports 0, the same result as a failed listen.
        return core ? ListenWindowsAddress(*core, server, address, size, accept, error, ctx) : 0;
    };
    info.server_aux2 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "server_aux2", v); };
    info.server_listen2 = [](QuiralHostHandle server, std::uint16_t port, std::uint32_t flags,
                             const char* const* addresses, QuiralServerAcceptCb accept,
                             QuiralServerErrorCb error, void* ctx) -> std::int32_t {
        auto core = CoreOf(server);
        return core ? ListenPort(*core, server, port, flags, addresses, accept, error, ctx) : 0;
    };
}

}  // namespace host
