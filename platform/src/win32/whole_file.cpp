/*
 * Reads a whole file into a byte string, in chunks of 64 KiB, and reports failure as false with
 * the C runtime's error text.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace platform {

bool readWholeFile(const std::string& utf8Path, std::string& data, std::string& reason) {
    data.clear();
    const std::u16string utf16 = utf8ToUtf16(utf8Path);
    const std::wstring wide(utf16.begin(), utf16.end());
    // Without binary mode the runtime would turn CR LF into LF and stop at a Ctrl-Z.
    const int fd = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        reason = std::strerror(errno);  // a folder: EACCES
        return false;
    }
    char chunk[65536];
    bool ok = true;
    while (true) {
        const int n = ::_read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            reason = std::strerror(errno);
            ok = false;
            break;
        }
    }
    ::_close(fd);
    // After a failed read, data still holds the bytes that came before it.
    return ok;
}

}  // namespace platform
