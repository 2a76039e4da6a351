#include "platform/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform {

// The futex works on the atomic's own storage.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

namespace {
const std::uint32_t* storageOf(const std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<const std::uint32_t*>(&word);
}
}  // namespace

void waitWhileWordIs(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    // EAGAIN (the word had changed) and EINTR are early returns the caller's loop absorbs.
    ::syscall(SYS_futex, storageOf(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wakeWordWaiters(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, storageOf(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform
