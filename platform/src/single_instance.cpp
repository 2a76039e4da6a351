/*
 * Lets one holder at a time own a name, through an flock on a file in the user's temporary folder.
 * create() only builds the path; tryTake() opens and locks the file and then checks that the path
 * still names it. The open descriptor in handle_ is the lock: moving passes it on, and release()
 * or the destructor gives it up.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_mapping.h"
#include "user_folders.h"

namespace platform {

namespace {

// The name becomes part of a path, so "a/b" is refused: it would lead into another folder.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::create(std::string_view name) {
    if (!isPlainFileName(name)) return std::nullopt;
    std::string folder = detail::userTemporaryFolder();
    if (folder.back() != '/') folder += '/';
    return SingleInstanceLock(folder + std::string(name) + ".lock");
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    // Emptied so that the source's destructor does not release the lock that has moved.
    other.handle_ = kNoHandle;
}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
    if (this != &other) {
        // Our own lock goes first, or its descriptor would be overwritten and stay open.
        release();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
    release();
}

SingleInstanceLock::Outcome SingleInstanceLock::tryTake(std::uint32_t* error) {
    std::uint32_t ignored = 0;
    std::uint32_t& failure = error != nullptr ? *error : ignored;
    failure = 0;
    if (held()) return Outcome::kTaken;
    // A releasing holder deletes the file while it still holds the lock; whoever locked the old
    // file meanwhile holds nothing that others see, so it opens the path again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // O_NOFOLLOW refuses a symbolic link at the path, and O_CLOEXEC keeps programs started
        // later from inheriting the descriptor and the lock with it.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            failure = detail::windowsErrorOf(errno);
            return Outcome::kFailed;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            failure = detail::kErrorAccessDenied;
            return Outcome::kFailed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            ::close(fd);
            // Someone else holding the lock is an ordinary outcome, so the error stays 0.
            if (reason == EWOULDBLOCK) return Outcome::kHeld;
            failure = detail::windowsErrorOf(reason);
            return Outcome::kFailed;
        }
        struct stat named {};
        // If the holder deleted file 10 after we opened it, our lock is on file 10 while the path
        // names nothing or a new file 11; only a match counts as taken.
        if (::lstat(path_.c_str(), &named) == 0 && sameFile(named, opened)) {
            handle_ = fd;
            return Outcome::kTaken;
        }
        ::close(fd);
    }
    failure = detail::kErrorSharingViolation;
    return Outcome::kFailed;
}

void SingleInstanceLock::release() noexcept {
    if (!held()) return;
    const int fd = static_cast<int>(handle_);
    // The path is deleted only if it still names the file we locked, so another holder's newer
    // file stays.
    struct stat opened {
    }, named{};
    // Deleted while still locked, so that no one takes the file that is about to go.
    if (::fstat(fd, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(opened, named))
        ::unlink(path_.c_str());
    ::close(fd);
    handle_ = kNoHandle;
}

}  // namespace platform
