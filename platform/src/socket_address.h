#pragma once
// Socket addresses to and from IP addresses and ports, shared by the Linux and the Win32 sockets.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

#include "platform/loopback_socket.h"

namespace platform::detail {

// Fills `out` and answers the length of the address in it.
inline int toSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
    out = {};
    if (address.family == IpAddress::Family::kIpv4) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address.bytes.data(), 4);
        return static_cast<int>(sizeof in);
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    return static_cast<int>(sizeof in6);
}

// The port of an IPv4 or IPv6 socket address.
inline std::uint16_t portOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
}

}  // namespace platform::detail
