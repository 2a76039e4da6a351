/*
 * Opens, accepts and closes TCP sockets and waits for them to become readable. A server calls
 * listenTcp, waits with waitReadable, then calls acceptConnection, while a client calls
 * connectTcp. Errors are passed on as errno values, which socketErrorText turns into text.
 */
#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "poll_waker.h"
#include "socket_address.h"

namespace platform {

std::optional<IpAddress> parseIpAddress(const char* text) {
    if (text == nullptr) return std::nullopt;
    IpAddress a;
    if (::inet_pton(AF_INET, text, a.bytes.data()) == 1) return a;
    a.family = IpAddress::Family::kIpv6;
    if (::inet_pton(AF_INET6, text, a.bytes.data()) == 1) return a;
    return std::nullopt;
}

SocketHandle listenTcp(const IpAddress& address, std::uint16_t port, int* error) {
    sockaddr_storage storage{};
    const auto length = static_cast<socklen_t>(detail::toSockaddr(address, port, storage));
    // The listening socket does not block, so an accept with no connection pending returns at
    // once.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return kNoSocket;
    }
    // Linux's reuse lets a new server bind while old connections linger; it never lets two
    // listening sockets share the address.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // With this an IPv6 socket takes no IPv4 connections, which leaves the same port free for a
    // separate IPv4 listener.
    if (address.family == IpAddress::Family::kIpv6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
        *error = errno;
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

// Gives the port the system chose after a bind to port 0; a failure is reported as 0.
std::uint16_t localPort(SocketHandle socket) noexcept {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    return detail::portOf(storage);
}

AcceptedConnection acceptConnection(SocketHandle listening) {
    AcceptedConnection c;
    // The kernel writes the peer's address straight into c.peer, which must therefore hold the
    // largest address type.
    static_assert(sizeof(sockaddr_storage) <= sizeof c.peer);
    socklen_t length = sizeof(sockaddr_storage);
    // SOCK_NONBLOCK is not passed, so the accepted socket blocks, unlike the listening one.
    const int fd = ::accept4(static_cast<int>(listening), reinterpret_cast<sockaddr*>(c.peer.data()), &length,
                             SOCK_CLOEXEC);
    if (fd < 0) {
        // No pending connection or an interrupting signal is no failure: error is 0 and the caller
        // can wait again.
        c.error = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
        return c;
    }
    c.socket = fd;
    c.peerLength = static_cast<std::int32_t>(length);
    return c;
}

SocketHandle connectTcp(const IpAddress& address, std::uint16_t port, int* error) {
    sockaddr_storage storage{};
    const auto length = static_cast<socklen_t>(detail::toSockaddr(address, port, storage));
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return kNoSocket;
    }
    // The socket blocks, so this returns only once the connection is made or has failed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        *error = errno;
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

void closeSocket(SocketHandle socket) noexcept {
    if (socket != kNoSocket) ::close(static_cast<int>(socket));
}

std::string socketErrorText(int error) {
    return std::system_category().message(error);
}

void waitReadable(std::span<const SocketHandle> sockets, Waker& waker, std::vector<char>& ready) {
    std::vector<int> fds;
    for (SocketHandle s : sockets)
        fds.push_back(static_cast<int>(s));
    waker.impl().waitReadable(fds, ready);
}

}  // namespace platform
