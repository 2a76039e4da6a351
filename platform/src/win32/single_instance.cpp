/*
 * Lets one process at a time hold a named lock, kept as a file in the user's temporary folder that
 * the holder has open without sharing. create checks the name and builds the path; the file itself
 * is touched only by tryTake, and release closes it. The stored handle alone says who owns the
 * lock, so a move passes it on and clears the source.
 */
#include "platform/single_instance.h"

#include <windows.h>

#include "user_folders.h"
#include "wide_text.h"

namespace platform {

namespace {

bool isPlainFileName(std::string_view name) {
    // The explicit length 4 keeps the NUL in the set. "a:b", "x/y" and ".." are refused, so the
    // name cannot lead out of the folder.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::create(std::string_view name) {
    if (!isPlainFileName(name)) return std::nullopt;
    const std::wstring folder = detail::userTemporaryFolder();
    if (folder.empty()) return std::nullopt;
    return SingleInstanceLock(detail::fromWide(folder) + std::string(name) + ".lock");
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    // Without this the source's destructor would close the handle that now belongs here.
    other.handle_ = kNoHandle;
}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first; overwriting its handle would leave that file open and
        // locked.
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
    // Taking a lock that is already held succeeds without touching the file, which this process
    // itself has open.
    if (held()) return Outcome::kTaken;
    const std::wstring path = detail::toWide(path_);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        failure = ERROR_CANT_RESOLVE_FILENAME;
        return Outcome::kFailed;
    }
    // The holder keeps the file open unshared, so only its deletion fails; a file left behind by
    // a holder that ended goes. A missing folder is left for the creation below to report.
    if (!::DeleteFileW(path.c_str())) {
        const DWORD reason = ::GetLastError();
        if (reason != ERROR_FILE_NOT_FOUND && reason != ERROR_PATH_NOT_FOUND) return Outcome::kHeld;
    }
    // Share mode 0 makes a rival's deletion fail, and CREATE_NEW lets just one of two racing
    // creators succeed.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD reason = ::GetLastError();
        // Another copy made it between the deletion and here.
        if (reason == ERROR_FILE_EXISTS || reason == ERROR_ALREADY_EXISTS ||
            reason == ERROR_SHARING_VIOLATION || reason == ERROR_ACCESS_DENIED)
            return Outcome::kHeld;
        failure = reason;
        return Outcome::kFailed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return Outcome::kTaken;
}

void SingleInstanceLock::release() noexcept {
    if (!held()) return;
    // Closing deletes it (FILE_FLAG_DELETE_ON_CLOSE).
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNoHandle;
}

}  // namespace platform
