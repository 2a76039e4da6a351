/*
 * These tests cover address parsing and a listener on the loopback address, using real sockets in
 * one thread. A listener asks for port 0, reads back the port it was given and connects to it, so
 * no fixed port has to be free. Because accepting does not block, waitReadable does the waiting:
 * it ends when a socket is ready or a Waker is woken, and fills a vector with one flag for each
 * socket it was given.
 */
#include "platform/loopback_socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::IpAddress;

const IpAddress kLoopback4 = IpAddress::loopback(IpAddress::Family::kIpv4);

TEST(LoopbackSocket, AddressTexts) {
    struct Case {
        const char* text;
        bool parses;
        IpAddress::Family family;
        bool loopback;
        bool unspecified;
    };
    // Host names are not resolved and a trailing space is not trimmed. The whole 127 block counts
    // as loopback, not just 127.0.0.1.
    const std::vector<Case> cases{
        {"127.0.0.1", true, IpAddress::Family::kIpv4, true, false},
        {"127.8.9.10", true, IpAddress::Family::kIpv4, true, false},
        {"0.0.0.0", true, IpAddress::Family::kIpv4, false, true},
        {"192.0.2.7", true, IpAddress::Family::kIpv4, false, false},
        {"::1", true, IpAddress::Family::kIpv6, true, false},
        {"::", true, IpAddress::Family::kIpv6, false, true},
        {"localhost", false, {}, false, false},
        {"127.0.0.1 ", false, {}, false, false},
        {"", false, {}, false, false},
    };
    for (const Case& c : cases) {
        const std::optional<IpAddress> a = platform::parseIpAddress(c.text);
        ASSERT_EQ(a.has_value(), c.parses) << c.text;
        // The other fields of a row mean nothing when its text does not parse.
        if (!a) continue;
        EXPECT_EQ(a->family, c.family) << c.text;
        EXPECT_EQ(a->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(a->isUnspecified(), c.unspecified) << c.text;
    }
    EXPECT_EQ(platform::parseIpAddress("127.0.0.1"), kLoopback4);
    EXPECT_EQ(platform::parseIpAddress("::1"), IpAddress::loopback(IpAddress::Family::kIpv6));
    EXPECT_FALSE(platform::parseIpAddress(nullptr));
}

TEST(LoopbackSocket, ListenerTakesConnectionsWithoutBlocking) {
    int error = 0;
    const platform::SocketHandle listening = platform::listenTcp(kLoopback4, 0, &error);
    ASSERT_NE(listening, platform::kNoSocket) << platform::socketErrorText(error);
    const std::uint16_t port = platform::localPort(listening);
    EXPECT_NE(port, 0);

    // No client has connected yet. No socket together with error 0 means that nothing is waiting,
    // which a caller must tell apart from a failure.
    const platform::AcceptedConnection none = platform::acceptConnection(listening);
    EXPECT_EQ(none.socket, platform::kNoSocket) << "nothing waits: the listener does not block";
    EXPECT_EQ(none.error, 0);

    // The system completes the connection from the listener's queue, so one thread can connect
    // first and accept later.
    const platform::SocketHandle client = platform::connectTcp(kLoopback4, port, &error);
    ASSERT_NE(client, platform::kNoSocket) << platform::socketErrorText(error);
    platform::Waker waker;
    std::vector<char> ready;
    const platform::SocketHandle sockets[] = {listening};
    // Accepting straight away could come too early and find nothing; this blocks until the
    // connection can be taken.
    platform::waitReadable(sockets, waker, ready);
    ASSERT_EQ(ready, std::vector<char>{1});
    const platform::AcceptedConnection accepted = platform::acceptConnection(listening);
    ASSERT_NE(accepted.socket, platform::kNoSocket) << platform::socketErrorText(accepted.error);
    // Two bytes of family, two of port, four of address and eight of padding make 16.
    EXPECT_EQ(accepted.peerLength, 16) << "an IPv4 socket address";
    platform::closeSocket(accepted.socket);
    platform::closeSocket(client);
    platform::closeSocket(listening);
}

TEST(LoopbackSocket, AListenedAddressIsNotSharedWithASecondListener) {
    int error = 0;
    const platform::SocketHandle first = platform::listenTcp(kLoopback4, 0, &error);
    ASSERT_NE(first, platform::kNoSocket) << platform::socketErrorText(error);
    // Asks for the very port that the first listener holds. It must fail with an error code that
    // also has a text.
    const platform::SocketHandle second = platform::listenTcp(kLoopback4, platform::localPort(first), &error);
    EXPECT_EQ(second, platform::kNoSocket);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(platform::socketErrorText(error).empty());
    platform::closeSocket(second);
    platform::closeSocket(first);
}

TEST(LoopbackSocket, WakeEndsTheWaitAlsoWhenItCameFirst) {
    int error = 0;
    const platform::SocketHandle listening = platform::listenTcp(kLoopback4, 0, &error);
    ASSERT_NE(listening, platform::kNoSocket) << platform::socketErrorText(error);
    platform::Waker waker;
    // The wakes come before any wait and must be remembered, or the wait below would never end, as
    // no client connects.
    waker.wake();
    waker.wake();  // two wakes before one wait: one ends it
    std::vector<char> ready;
    const platform::SocketHandle sockets[] = {listening};
    platform::waitReadable(sockets, waker, ready);
    // The vector still has an entry for the listener, set to 0 because the wake and not a
    // connection ended the wait.
    EXPECT_EQ(ready, std::vector<char>{0});
    waker.wake();
    // With no sockets only the wake can end this wait. The entry left in the vector by the wait
    // before must be gone afterwards.
    platform::waitReadable({}, waker, ready);
    EXPECT_TRUE(ready.empty());
    platform::closeSocket(listening);
}

}  // namespace
