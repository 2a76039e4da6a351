#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A lock that only one process of the user can hold at a time, so that a program runs once per
// user: the file named by the lock's name plus ".lock" in the user's temporary folder (Linux:
// $TMPDIR, else /tmp; Windows: the system's temporary folder of the user).
// Linux: an advisory lock on that file, opened without following a symbolic link, mode 0600; the
// system drops the lock when its holder ends, however it ends, so a file left by a crash does not
// block a later start. Windows: a file left behind is deleted first (a deletion that fails for any
// reason but "not found" means another process holds it), then made anew, exclusively, unshared,
// deleted when closed (so also when its holder ends). On both a symbolic link (Windows: any
// reparse point) at the path is refused, never followed or removed.
// Not copyable; one thread at a time. Released when destroyed.
class SingleInstanceLock {
  public:
    enum class Outcome {
        kTaken,   // this process holds it now
        kHeld,    // another process holds it: another copy runs
        kFailed,  // the lock cannot be used (see error)
    };

    // Names the lock; nothing when the name is not a plain file name (empty, ".", "..", or holding
    // a folder separator) or the temporary folder is unknown.
    static std::optional<SingleInstanceLock> create(std::string_view name);

    SingleInstanceLock(SingleInstanceLock&&) noexcept;
    SingleInstanceLock& operator=(SingleInstanceLock&&) noexcept;
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    ~SingleInstanceLock();

    // Tries to take the lock without waiting. With kFailed, *error holds the Windows error number.
    // Taking a lock this object already holds answers kTaken.
    Outcome tryTake(std::uint32_t* error = nullptr);

    // Releases the lock and deletes its file if this object holds it; safe to call again.
    void release() noexcept;

    bool held() const noexcept { return handle_ != kNoHandle; }

    // The lock file's path (UTF-8).
    const std::string& path() const noexcept { return path_; }

  private:
    static constexpr std::intptr_t kNoHandle = -1;
    explicit SingleInstanceLock(std::string path) noexcept : path_(std::move(path)) {}

    std::string path_;
    std::intptr_t handle_ = kNoHandle;  // descriptor (Linux) or HANDLE (Windows) while held
};

}  // namespace platform
