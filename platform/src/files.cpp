/*
 * Creates, flushes, replaces and links files, and reads or changes their permission bits, through
 * POSIX calls. A durable replacement takes several steps in order: write a new file, flush it with
 * flushFileToDisk, close it, then rename it over the old one with replaceFileDurably. Failures
 * come back as null, false, an empty optional or an error code, not as exceptions.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform {

namespace {

// The folder that holds `path`, opened for a sync; -1 when it cannot be opened.
int openFolderOf(const char* path) noexcept {
    // The text before the last slash is the folder: "a/b.txt" gives "a", "b.txt" the current
    // folder and "/b.txt" the root.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (slash == path) return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    try {
        const std::string folder(path, slash);
        return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (...) {
        return -1;
    }
}

}  // namespace

std::FILE* createFileNoFollow(const char* utf8Path) noexcept {
    if (utf8Path == nullptr) return nullptr;
    // An existing file is emptied and keeps its mode; 0644, less the umask, applies only to a new
    // one. O_NOFOLLOW refuses a link only as the last part of the path.
    const int fd = ::open(utf8Path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    // The descriptor belongs to the stream only once fdopen succeeds, so it is closed here on
    // failure.
    if (file == nullptr) ::close(fd);
    return file;
}

std::FILE* createFileExclusive(const char* utf8Path, bool) noexcept {
    if (utf8Path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL fails on any name that exists, a symbolic link included (it is not followed).
    const int fd = ::open(utf8Path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // close may change errno, so the reason fdopen failed is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool flushFileToDisk(std::FILE* file) noexcept {
    if (file == nullptr) {
        errno = EINVAL;
        return false;
    }
    // The order matters: fflush hands the stream's buffer to the system, and only then can fsync
    // write that data to the disk.
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

std::error_code replaceFileDurably(const char* utf8From, const char* utf8To) noexcept {
    if (utf8From == nullptr || utf8To == nullptr) return std::make_error_code(std::errc::invalid_argument);
    if (::rename(utf8From, utf8To) != 0) return std::error_code(errno, std::generic_category());
    // The rename changes an entry of the folder, which reaches the disk when the folder is synced.
    const int folder = openFolderOf(utf8To);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

std::optional<bool> othersCanRead(const char* utf8Path) noexcept {
    struct stat status {};
    if (utf8Path == nullptr || ::stat(utf8Path, &status) != 0) return std::nullopt;
    // One of the two bits is enough: 0640 gives true, 0600 gives false.
    return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool setReadableByOthers(const char* utf8Path, bool othersMayRead) noexcept {
    if (utf8Path == nullptr) return false;
    // The whole mode is replaced, giving 0644 or 0600, so execute bits are lost.
    const mode_t mode = S_IRUSR | S_IWUSR | (othersMayRead ? S_IRGRP | S_IROTH : 0);
    return ::chmod(utf8Path, mode) == 0;
}

std::error_code grantCurrentUserAccess(const char* utf8Folder, std::uint32_t accessMask) noexcept {
    namespace fs = std::filesystem;
    if (utf8Folder == nullptr) return std::make_error_code(std::errc::invalid_argument);
    const mode_t files =
        ((accessMask & kGenericRead) != 0 ? S_IRUSR : 0) | ((accessMask & kGenericWrite) != 0 ? S_IWUSR : 0);
    // Listing a folder and reaching what it holds needs its search bit as well.
    const mode_t folders = files | ((accessMask & kGenericRead) != 0 ? S_IXUSR : 0);
    const auto errnoCode = [] { return std::error_code(errno, std::generic_category()); };
    const uid_t user = ::geteuid();
    struct stat status {};
    if (::lstat(utf8Folder, &status) != 0) return errnoCode();
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (status.st_uid != user) return std::make_error_code(std::errc::operation_not_permitted);
    // Bits are only added: 0500 with read and write asked for becomes 0700. The top folder comes
    // first because the walk below must be able to open it.
    if (::chmod(utf8Folder, (status.st_mode & 07777) | folders) != 0) return errnoCode();
    try {
        std::error_code error;
        for (fs::recursive_directory_iterator it(utf8Folder, error), end; !error && it != end;
             it.increment(error)) {
            struct stat entry {};
            if (::lstat(it->path().c_str(), &entry) != 0) return errnoCode();
            // chmod follows links, so changing a link would alter its target, perhaps outside the
            // tree. Entries of other users are passed over without failing the walk.
            if (S_ISLNK(entry.st_mode) || entry.st_uid != user) continue;
            const mode_t added = S_ISDIR(entry.st_mode) ? folders : files;
            // A subfolder gets its bits before the iterator advances into it, so one that was
            // closed to its owner can still be listed.
            if (::chmod(it->path().c_str(), (entry.st_mode & 07777) | added) != 0) return errnoCode();
        }
        return error;
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

bool createSymbolicLink(const char* utf8Target, const char* utf8Link) noexcept {
    return utf8Target != nullptr && utf8Link != nullptr && ::symlink(utf8Target, utf8Link) == 0;
}

}  // namespace platform
