/*
 * Puts threads to sleep while a 32-bit word holds an expected value, and wakes them by its
 * address.
 */
#include "platform/word_wait.h"

#include <windows.h>
#include <synchapi.h>

namespace platform {

// WaitOnAddress compares and sleeps on the atomic's own storage.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

void waitWhileWordIs(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    // The wait can also end without a change, so callers must check the word again.
    auto* address = const_cast<std::atomic<std::uint32_t>*>(&word);
    ::WaitOnAddress(address, &expected, sizeof(expected), INFINITE);
}

// Change the word before calling this.
void wakeWordWaiters(std::atomic<std::uint32_t>& word) noexcept {
    ::WakeByAddressAll(&word);
}

}  // namespace platform
