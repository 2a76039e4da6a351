/*
 * Moves whole messages over a stream socket, which may split or join the bytes at will. The
 * helpers loop until the full size has passed, and receiveMessage() reads a four-byte length first
 * and then exactly that many bytes.
 */
#include <winsock2.h>

#include "platform/devices_standin.h"

namespace platform::vdriver_wire {

namespace {

bool sendAll(SocketHandle socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // The socket calls take an int, so a larger size goes in pieces of at most 1 GiB.
        const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
        const int n = ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data), chunk, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(SocketHandle socket, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
        const int n = ::recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(data), chunk, 0);
        // Zero means that the peer closed its side; before the full size has arrived, that is a
        // failure like an error.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Sends the bytes as given, so the message must already begin with the length that
// receiveMessage() expects.
bool sendMessage(SocketHandle socket, std::span<const std::uint8_t> message) {
    return sendAll(socket, message.data(), message.size());
}

bool receiveMessage(SocketHandle socket, std::vector<std::uint8_t>& body) {
    std::uint8_t head[4];
    if (!receiveAll(socket, head, sizeof head)) return false;
    // Least significant byte first: 44, 1, 0, 0 gives 44 + 256 = 300.
    const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                            static_cast<std::uint32_t>(head[2]) << 16 |
                            static_cast<std::uint32_t>(head[3]) << 24;
    // Tested before the resize, so a bad length cannot cause a huge allocation.
    if (n == 0 || n > kMaxMessage) return false;
    body.resize(n);
    return receiveAll(socket, body.data(), n);
}

// Ends only the sending side: the peer reads to the end, and its answers can still be received.
void shutdownSending(SocketHandle socket) noexcept {
    ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

// Turns off the gathering of small writes, so a short message does not wait for an earlier one to
// be acknowledged.
void sendPromptly(SocketHandle socket) noexcept {
    const BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
}

void shutdownBoth(SocketHandle socket) noexcept {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace platform::vdriver_wire
