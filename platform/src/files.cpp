#include "platform/files.h"

#include <fcntl.h>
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

}  // namespace platform
