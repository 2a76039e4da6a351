/*
 * Opens TCP sockets for listening and connecting, waits until sockets are readable, and builds the
 * Waker that ends such a wait early. Sockets are made by openSocket, which starts Winsock first.
 * Listening sockets do not block, so a connection that vanishes between waitReadable and
 * acceptConnection cannot hold up the caller; accepted and connected ones do block. Waker::wake
 * signals a UDP socket, which waitReadable polls, and an event, for waits on system handles.
 */
#include "platform/loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <system_error>

#include "platform/text.h"
#include "socket_address.h"
#include "win32/waker.h"

namespace platform {

namespace {

// Winsock is started once for the process and never cleaned up: sockets may be used until exit.
bool startWinsock() noexcept {
    // A local static is initialised once even when threads race here, and a failed start is
    // remembered as well.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// A socket that child processes do not inherit.
SOCKET openSocket(int family, int type, int protocol, int* error) {
    if (!startWinsock()) {
        *error = WSASYSNOTREADY;
        return INVALID_SOCKET;
    }
    const SOCKET s = ::socket(family, type, protocol);
    if (s == INVALID_SOCKET) {
        *error = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

bool setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(const char* text) {
    if (text == nullptr || !startWinsock()) return std::nullopt;
    IpAddress a;
    if (::inet_pton(AF_INET, text, a.bytes.data()) == 1) return a;
    a.family = IpAddress::Family::kIpv6;
    if (::inet_pton(AF_INET6, text, a.bytes.data()) == 1) return a;
    return std::nullopt;
}

// With port 0 the system picks a free port, which localPort then reports. The error is written
// only on failure.
SocketHandle listenTcp(const IpAddress& address, std::uint16_t port, int* error) {
    sockaddr_storage storage{};
    const int length = detail::toSockaddr(address, port, storage);
    const SOCKET s = openSocket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, error);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Windows' SO_REUSEADDR would let another socket take over the address; exclusive use refuses that.
    const BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    // Keeps an IPv6 listener to IPv6, so that IPv4 on the same port is left to a socket of its
    // own.
    if (address.family == IpAddress::Family::kIpv6)
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (!setBlocking(s, false) || ::bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(s, 16) != 0) {
        *error = ::WSAGetLastError();
        ::closesocket(s);
        return kNoSocket;
    }
    return static_cast<SocketHandle>(s);
}

std::uint16_t localPort(SocketHandle socket) noexcept {
    sockaddr_storage storage{};
    int length = sizeof storage;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    return detail::portOf(storage);
}

AcceptedConnection acceptConnection(SocketHandle listening) {
    AcceptedConnection c;
    // accept writes the peer's address straight into these bytes, so they must have room for an
    // address of any family.
    static_assert(sizeof(sockaddr_storage) <= sizeof c.peer);
    int length = sizeof(sockaddr_storage);
    const SOCKET s =
        ::accept(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(c.peer.data()), &length);
    if (s == INVALID_SOCKET) {
        const int code = ::WSAGetLastError();
        // No waiting connection and an interrupted call are no failures: they give error 0, and
        // the caller can wait again.
        c.error = code == WSAEWOULDBLOCK || code == WSAEINTR ? 0 : code;
        return c;
    }
    // The accepted socket takes over the listening one's non-blocking mode; callers get a plain one.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    setBlocking(s, true);
    c.socket = static_cast<SocketHandle>(s);
    c.peerLength = length;
    return c;
}

SocketHandle connectTcp(const IpAddress& address, std::uint16_t port, int* error) {
    sockaddr_storage storage{};
    const int length = detail::toSockaddr(address, port, storage);
    const SOCKET s = openSocket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, error);
    if (s == INVALID_SOCKET) return kNoSocket;
    // The socket still blocks here, so the call returns only once the connection stands or has
    // failed.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        *error = ::WSAGetLastError();
        ::closesocket(s);
        return kNoSocket;
    }
    return static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle socket) noexcept {
    if (socket != kNoSocket) ::closesocket(static_cast<SOCKET>(socket));
}

std::string socketErrorText(int error) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer != nullptr
                           ? utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n))
                           : "error " + std::to_string(error);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end in a line break, which would split the caller's own line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Here rather than in a file of its own: the waker's socket is made as every other socket is.
Waker::Waker() : impl_(std::make_unique<Impl>()) {
    int error = 0;
    const SOCKET s = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &error);
    sockaddr_storage storage{};
    const int length = detail::toSockaddr(IpAddress::loopback(IpAddress::Family::kIpv4), 0, storage);
    int bound = sizeof storage;
    // Port 0 lets the system choose, getsockname reads the choice back, and the socket is then
    // connected to its own address: what wake sends arrives at this same socket, and datagrams
    // from other addresses are dropped.
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &bound) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&storage), bound) != 0 || !setBlocking(s, false)) {
        // Without a socket, openSocket has already set the error; otherwise it is read before
        // closesocket can change it.
        if (s != INVALID_SOCKET) {
            error = ::WSAGetLastError();
            ::closesocket(s);
        }
        throw std::system_error(error, std::system_category(), "waker socket");
    }
    impl_->socket = s;
    // Resets itself when a wait takes it, so several wakes before that wait count as one.
    impl_->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (impl_->event == nullptr) {
        error = static_cast<int>(::GetLastError());
        ::closesocket(s);
        throw std::system_error(error, std::system_category(), "CreateEventW");
    }
}

Waker::~Waker() {
    ::closesocket(impl_->socket);
    ::CloseHandle(impl_->event);
}

void Waker::wake() noexcept {
    const char one = 1;
    ::send(impl_->socket, &one, 1, 0);  // a full queue already holds a wake
    ::SetEvent(impl_->event);
}

void waitReadable(std::span<const SocketHandle> sockets, Waker& waker, std::vector<char>& ready) {
    // The waker takes the first place, so sockets[i] is found at fds[i + 1]: with two sockets
    // there are three entries, and sockets[1] is fds[2].
    std::vector<WSAPOLLFD> fds{{waker.impl().socket, POLLRDNORM, 0}};
    for (SocketHandle s : sockets)
        fds.push_back({static_cast<SOCKET>(s), POLLRDNORM, 0});
    ready.assign(sockets.size(), 0);
    // Waits without a time limit; after a failure every entry of ready stays 0.
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) == SOCKET_ERROR) return;
    // One wake signals both the socket and the event, so both are cleared, or a later wait on the
    // event would end for a wake already seen.
    if (fds[0].revents != 0) {
        waker.impl().drainSocket();
        waker.impl().clearEvent();
    }
    // Errors and hang-ups count as ready too, so that the caller's next call on the socket meets
    // them.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        ready[i] = fds[i + 1].revents != 0 ? 1 : 0;
}

}  // namespace platform
