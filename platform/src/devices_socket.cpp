/*
 * Moves whole messages over a connected TCP socket, repeating partial sends and receives until
 * each byte is through. An incoming message is a four-byte little-endian length and then its body;
 * an outgoing one is sent just as the caller built it.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/devices_standin.h"

namespace platform::vdriver_wire {

namespace {

bool sendAll(SocketHandle socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(SocketHandle socket, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer ended its side, so a message cut short counts as a failure.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool sendMessage(SocketHandle socket, std::span<const std::uint8_t> message) {
    return sendAll(socket, message.data(), message.size());
}

bool receiveMessage(SocketHandle socket, std::vector<std::uint8_t>& body) {
    std::uint8_t head[4];
    if (!receiveAll(socket, head, sizeof head)) return false;
    // The bytes 05 01 00 00 give 5 + 256 = 261.
    const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                            static_cast<std::uint32_t>(head[2]) << 16 |
                            static_cast<std::uint32_t>(head[3]) << 24;
    // Refusing an empty body lets callers take its first byte, the operation, without a test. The
    // upper limit bounds the allocation below.
    if (n == 0 || n > kMaxMessage) return false;
    body.resize(n);
    return receiveAll(socket, body.data(), n);
}

// Ends our direction only; what the peer still sends can be received.
void shutdownSending(SocketHandle socket) noexcept {
    ::shutdown(static_cast<int>(socket), SHUT_WR);
}

void sendPromptly(SocketHandle socket) noexcept {
    const int yes = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void shutdownBoth(SocketHandle socket) noexcept {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace platform::vdriver_wire
