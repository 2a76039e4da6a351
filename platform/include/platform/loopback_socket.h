#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/waker.h"

// TCP sockets for the local servers a host lends its plug-ins: listening, accepting, a client
// connection, and one thread waiting for several listening sockets. Error numbers are the
// system's own (errno on Linux, the Winsock error on Windows). [any-thread] unless noted.

namespace platform {

// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// An IPv4 or IPv6 address, in network byte order.
struct IpAddress {
    enum class Family : std::uint8_t {
        kIpv4,
        kIpv6,
    };

    Family family = Family::kIpv4;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    // 127.0.0.0/8 or ::1.
    bool isLoopback() const noexcept {
        if (family == Family::kIpv4) return bytes[0] == 127;
        for (std::size_t i = 0; i < 15; ++i)
            if (bytes[i] != 0) return false;
        return bytes[15] == 1;
    }

    // 0.0.0.0 or ::, the wildcard of the family.
    bool isUnspecified() const noexcept {
        const std::size_t n = family == Family::kIpv4 ? 4 : 16;
        for (std::size_t i = 0; i < n; ++i)
            if (bytes[i] != 0) return false;
        return true;
    }

    static IpAddress loopback(Family family) noexcept {
        IpAddress a;
        a.family = family;
        if (family == Family::kIpv4) {
            a.bytes[0] = 127;
            a.bytes[3] = 1;
        } else {
            a.bytes[15] = 1;
        }
        return a;
    }

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address a numeric text names ("127.0.0.1", "::1"), or nothing.
std::optional<IpAddress> parseIpAddress(const char* text);

// A TCP socket listening on address and port (0: the system picks one), non-blocking, not inherited
// by child processes, its address not shared with another socket, an IPv6 one for IPv6 only.
// kNoSocket on failure, with the error number in *error.
SocketHandle listenTcp(const IpAddress& address, std::uint16_t port, int* error);

// The local port of a bound socket; 0 when the system cannot say.
std::uint16_t localPort(SocketHandle socket) noexcept;

// One connection taken from a listening socket.
struct AcceptedConnection {
    SocketHandle socket = kNoSocket;       // blocking, not inherited; the caller owns it (closeSocket)
    std::array<std::uint8_t, 128> peer{};  // the peer's socket address in the system's own layout
    std::int32_t peerLength = 0;
    int error = 0;  // without a socket: 0 when no connection was waiting, else the error number
};

// Takes a waiting connection without blocking.
AcceptedConnection acceptConnection(SocketHandle listening);

// A blocking client connection to address and port; kNoSocket with the error number in *error.
SocketHandle connectTcp(const IpAddress& address, std::uint16_t port, int* error);

void closeSocket(SocketHandle socket) noexcept;

// The system's text for an error number.
std::string socketErrorText(int error);

// [the serving thread] Blocks until the waker was woken (the wake is used up) or a socket is
// readable (a listening one: a connection waits, or an error); afterwards ready[i] is non-zero
// for each such socket.
void waitReadable(std::span<const SocketHandle> sockets, Waker& waker, std::vector<char>& ready);

}  // namespace platform
