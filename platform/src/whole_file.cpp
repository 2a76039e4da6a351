/*
 * Reads a file into a string in chunks of up to 64 KiB until a read returns zero, so the size need
 * not be known in advance. A read broken off by a signal is tried again.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// On success reason is left as it was. When a read fails midway, data keeps the bytes read so far.
bool readWholeFile(const std::string& utf8Path, std::string& data, std::string& reason) {
    data.clear();
    const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    char chunk[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            reason = std::strerror(errno);  // a folder: EISDIR
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace platform
