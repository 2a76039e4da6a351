#pragma once
// The Windows waker. The folder-watch wait waits on events and the socket wait (WSAPoll) on sockets
// only, so a waker holds one of each and a wake signals both, the socket first. Each wait takes the
// wake from its own object and then clears the other, so a wake is used up by the wait it ended
// and a wake that comes meanwhile stays in the object the next wait of that kind looks at.

#include <winsock2.h>
#include <windows.h>

#include "platform/waker.h"

namespace platform {

struct Waker::Impl {
    HANDLE event = nullptr;          // auto-reset: the folder-watch wait uses a wake up
    SOCKET socket = INVALID_SOCKET;  // datagram socket connected to itself; a wake is one byte

    // [the waiting thread] Reads every byte that has come (the socket does not block).
    void drainSocket() noexcept {
        char drain[64];
        while (::recv(socket, drain, sizeof drain, 0) > 0) {
        }
    }

    // [the waiting thread]
    void clearEvent() noexcept { ::WaitForSingleObject(event, 0); }
};

}  // namespace platform
