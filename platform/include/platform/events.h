#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace platform {

// A manual-reset event: once set it stays set, releasing every waiter, until reset.
// Not copyable or movable: waiters refer to it by address. It must outlive every wait on it.
// [any-thread] all members may be called from any thread at any time.
class ManualResetEvent {
  public:
    explicit ManualResetEvent(bool initiallySet = false) noexcept : set_(initiallySet) {}
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    void reset();

    // The state without waiting; takes no lock.
    bool isSet() const noexcept { return set_.load(std::memory_order_acquire); }

    // Blocks until the event is set.
    void wait() const;

    // Blocks until the event is set or the timeout has passed (steady time); returns whether it
    // was set. A zero timeout only tests.
    bool waitFor(std::chrono::milliseconds timeout) const;

  private:
    friend struct EventWaits;
    std::atomic<bool> set_;
};

// Waits until any of the events is set and returns the index of the first set one in the list
// (the lowest index wins when several are set). The events are not reset. Throws
// std::invalid_argument for an empty list or a null entry.
std::size_t waitAny(std::span<const ManualResetEvent* const> events);

// As waitAny, with a timeout: nothing when none was set in time.
std::optional<std::size_t> waitAnyFor(std::span<const ManualResetEvent* const> events,
                                      std::chrono::milliseconds timeout);

// Waits until all of the events are set at the same moment. Throws std::invalid_argument for an
// empty list or a null entry.
void waitAll(std::span<const ManualResetEvent* const> events);

// As waitAll, with a timeout: returns whether all were set together in time.
bool waitAllFor(std::span<const ManualResetEvent* const> events, std::chrono::milliseconds timeout);

}  // namespace platform
