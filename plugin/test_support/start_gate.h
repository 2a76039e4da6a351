#pragma once
// Lets a fixed number of test threads start their work together.
//
// In place of std::latch: the atomic wait under std::latch in MinGW's standard library (no futex
// there) can lose a wake-up, checking the value before it locks its mutex while the notifier does
// not take that mutex, so a thread that is descheduled at the wrong moment sleeps for ever. A
// mutex and a condition variable wait with the check under the lock.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testing_support {

class StartGate {
public:
    explicit StartGate(std::size_t count) : waiting_(count) {}
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // Counts the caller in and blocks until all `count` threads have arrived.
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (waiting_ > 0 && --waiting_ == 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    std::size_t waiting_;
};

} // namespace testing_support
