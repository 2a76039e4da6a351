#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Sleeping on a 32-bit word until another thread changes it and wakes it: the system's own address
// wait (a futex on Linux, WaitOnAddress on Windows), with no lock of its own. MinGW's
// std::atomic<>::wait cannot be used for this: without a futex it compares the word before it
// locks its mutex while notify_all does not take that mutex, so a wake between the two is lost.
//
// The waker changes the word first and then calls wakeWordWaiters; a waiter reads the word, tests
// its own condition, and sleeps on the value it read. The check and the sleep are one step for the
// system, so a change and wake in between makes the wait return at once.
// [any-thread] no allocation, no lock; a wake is a system call even when nobody sleeps.

// Blocks while `word` holds `expected`; may return early (spuriously), so callers test again.
void waitWhileWordIs(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes every thread sleeping in waitWhileWordIs on `word`.
void wakeWordWaiters(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace platform
