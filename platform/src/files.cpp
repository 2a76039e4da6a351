#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

std::FILE* createFileNoFollow(const char* utf8Path) noexcept
{
    if (utf8Path == nullptr)
        return nullptr;
    const int fd = ::open(utf8Path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr)
        ::close(fd);
    return file;
}

std::optional<bool> othersCanRead(const char* utf8Path) noexcept
{
    struct stat status{};
    if (utf8Path == nullptr || ::stat(utf8Path, &status) != 0)
        return std::nullopt;
    return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool setReadableByOthers(const char* utf8Path, bool othersMayRead) noexcept
{
    if (utf8Path == nullptr)
        return false;
    const mode_t mode = S_IRUSR | S_IWUSR | (othersMayRead ? S_IRGRP | S_IROTH : 0);
    return ::chmod(utf8Path, mode) == 0;
}

bool createSymbolicLink(const char* utf8Target, const char* utf8Link) noexcept
{
    return utf8Target != nullptr && utf8Link != nullptr && ::symlink(utf8Target, utf8Link) == 0;
}

}  // namespace platform
