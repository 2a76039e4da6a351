#pragma once
// A loopback port for a test's server: one the system handed out a moment ago and that nothing
// listens on now.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/loopback_socket.h"

namespace testing_support {

inline std::uint16_t FreePort() {
    int error = 0;
    const platform::SocketHandle s =
        platform::listenTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), 0, &error);
    EXPECT_NE(s, platform::kNoSocket) << platform::socketErrorText(error);
    const std::uint16_t port = platform::localPort(s);
    platform::closeSocket(s);
    return port;
}

}  // namespace testing_support
