#pragma once

#include <cstdint>

namespace platform {

// Limits the size of every file this process writes to `bytes` for the object's lifetime, so that
// tests can see what a writer does when the system refuses bytes part-way: a write past the limit
// fails instead of raising a signal. Windows has no such limit; there active() is false.
// [test set-up] One at a time; the previous limit is restored on destruction.
class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(std::uint64_t bytes) noexcept;
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    bool active() const noexcept { return active_; }

  private:
    bool active_ = false;
    std::uint64_t savedCurrent_ = 0;
    std::uint64_t savedMaximum_ = 0;
    void (*savedHandler_)(int) = nullptr;
};

}  // namespace platform
