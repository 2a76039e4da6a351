#include "key_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crypto::detail {

NewFileWrite writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string& reason) {
    // O_EXCL with O_CREAT refuses any name that exists, a dangling link included.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return NewFileWrite::Exists;
        reason = std::strerror(errno);
        return NewFileWrite::Failed;
    }
    bool ok = ::fchmod(fd, 0644) == 0;  // the umask may have taken read bits away
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) reason = std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno);
    }
    if (!ok) ::unlink(path.c_str());  // a short key file would be read as a broken key for good
    return ok ? NewFileWrite::Written : NewFileWrite::Failed;
}

}  // namespace crypto::detail
