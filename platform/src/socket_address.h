#pragma once
// The socket address of an IP address and port, shared by the Linux and the Win32 sockets.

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

namespace platform::detail
{

// Fills `out` and answers the length of the address in it.
inline int toSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out)
{
    out = {};
    if (address.family == IpAddress::Family::kIpv4)
    {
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

}  // namespace platform::detail
