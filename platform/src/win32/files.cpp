#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "platform/text.h"

namespace platform
{

std::FILE* createFileNoFollow(const char* utf8Path) noexcept
{
    if (utf8Path == nullptr)
        return nullptr;
    std::wstring wide;
    try
    {
        const std::u16string utf16 = utf8ToUtf16(utf8Path);
        wide.assign(utf16.begin(), utf16.end());
    }
    catch (...)
    {
        return nullptr;
    }
    // Opened without truncation and with the reparse point itself, so that a link is seen and
    // refused before anything is written; only a plain file is emptied.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !::SetEndOfFile(handle))
    {
        ::CloseHandle(handle);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0)
    {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr)
        ::_close(fd);  // closes the handle as well
    return file;
}

}  // namespace platform
