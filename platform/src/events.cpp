/*
 * Lets threads block until one or all of a group of events are set, with or without a time limit.
 * The wait functions check their list, then hand waitUntil a test that runs under the shared
 * mutex. Setting an event changes its flag under that same mutex and then wakes the waiters, which
 * run their tests again. An event stays set until it is reset, so a wait that starts after the set
 * returns at once.
 */
#include "platform/events.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace platform {

// Every event shares one lock and one condition: a wait on several events then needs no
// registration with each of them, and "all set at the same moment" is a test under that lock.
// Events are control-plane signals (stop, key changes), so waking every waiter on a set is cheap.
struct EventWaits {
    std::mutex mutex;
    std::condition_variable changed;

    static EventWaits& instance() {
        static EventWaits* const w = new EventWaits();  // never destroyed: usable during exit
        return *w;
    }

    static bool stateOf(const ManualResetEvent& e) { return e.set_.load(std::memory_order_acquire); }

    static void store(ManualResetEvent& e, bool value) {
        auto& w = instance();
        {
            // Changing the flag under the lock keeps a waiter from missing it: the change lands
            // either before the waiter's test or once it is asleep and can be notified.
            std::lock_guard lock(w.mutex);
            e.set_.store(value, std::memory_order_release);
        }
        if (value) {
            w.changed.notify_all();
        }
    }
};

namespace {

void checkList(std::span<const ManualResetEvent* const> events) {
    if (events.empty()) {
        throw std::invalid_argument("wait on an empty list of events");
    }
    for (const auto* e : events) {
        if (e == nullptr) {
            throw std::invalid_argument("wait on a null event");
        }
    }
}

std::optional<std::size_t> firstSet(std::span<const ManualResetEvent* const> events) {
    // The lowest index wins: with events 1 and 2 of three set, the result is 1.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (EventWaits::stateOf(*events[i])) {
            return i;
        }
    }
    return std::nullopt;
}

bool allSet(std::span<const ManualResetEvent* const> events) {
    for (const auto* e : events) {
        if (!EventWaits::stateOf(*e)) {
            return false;
        }
    }
    return true;
}

template <typename Ready>
bool waitUntil(Ready ready, std::optional<std::chrono::milliseconds> timeout) {
    auto& w = EventWaits::instance();
    std::unique_lock lock(w.mutex);
    if (!timeout) {
        w.changed.wait(lock, ready);
        return true;
    }
    // A zero or negative timeout tests once under the lock and never sleeps.
    if (timeout->count() <= 0) {
        return ready();
    }
    // The result is that of the last test, so an event set right at the deadline still counts.
    return w.changed.wait_for(lock, *timeout, ready);
}

}  // namespace

void ManualResetEvent::set() {
    EventWaits::store(*this, true);
}

void ManualResetEvent::reset() {
    EventWaits::store(*this, false);
}

void ManualResetEvent::wait() const {
    const ManualResetEvent* self = this;
    waitAll(std::span(&self, 1));
}

bool ManualResetEvent::waitFor(std::chrono::milliseconds timeout) const {
    const ManualResetEvent* self = this;
    return waitAllFor(std::span(&self, 1), timeout);
}

std::size_t waitAny(std::span<const ManualResetEvent* const> events) {
    checkList(events);
    std::optional<std::size_t> found;
    // The wait ends only after a test that returned true, and that same test filled found, so
    // reading it below is valid.
    waitUntil([&] { return (found = firstSet(events)).has_value(); }, std::nullopt);
    return *found;
}

std::optional<std::size_t> waitAnyFor(std::span<const ManualResetEvent* const> events,
                                      std::chrono::milliseconds timeout) {
    checkList(events);
    std::optional<std::size_t> found;
    waitUntil([&] { return (found = firstSet(events)).has_value(); }, timeout);
    // After a timeout the last test has left found empty, so the result of waitUntil is not
    // needed.
    return found;
}

void waitAll(std::span<const ManualResetEvent* const> events) {
    checkList(events);
    waitUntil([&] { return allSet(events); }, std::nullopt);
}

bool waitAllFor(std::span<const ManualResetEvent* const> events, std::chrono::milliseconds timeout) {
    checkList(events);
    return waitUntil([&] { return allSet(events); }, timeout);
}

}  // namespace platform
