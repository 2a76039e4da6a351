#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform::testing {

// Lets a fixed number of test threads start their work together, in place of std::latch: the
// atomic wait under std::latch in MinGW's standard library (no futex on Windows) checks the value
// before it locks its mutex while the notifier does not take that mutex, so a thread descheduled
// between the two sleeps for ever. Here the check is made under the lock.
// [any-thread]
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

}  // namespace platform::testing
