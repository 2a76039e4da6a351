#pragma once

#include <memory>

namespace platform {

// Wakes the thread that waits on it in waitForFolderChanges or waitReadable: the wait returns, and
// uses the wake up. A wake before the wait is kept for it; several wakes before one wait are one.
// A waker serves one waiting thread. [any-thread] wake
class Waker {
  public:
    struct Impl;

    // Throws std::system_error when the system has no object left to wake with.
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void wake() noexcept;

    Impl& impl() noexcept { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
