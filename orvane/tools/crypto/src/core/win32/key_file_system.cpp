#include "key_file_system.h"

#include <windows.h>

namespace crypto::detail {
namespace {

std::string windowsError(DWORD code) {
    return "Windows error " + std::to_string(code);
}

}  // namespace

NewFileWrite writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string& reason) {
    // CREATE_NEW refuses any name that exists, a link included. No security attributes: the file
    // inherits the folder's access list.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return NewFileWrite::Exists;
        reason = windowsError(code);
        return NewFileWrite::Failed;
    }
    DWORD written = 0;
    bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
              written == bytes.size() && ::FlushFileBuffers(file) != 0;
    if (!ok) reason = windowsError(::GetLastError());
    if (::CloseHandle(file) == 0 && ok) {
        ok = false;
        reason = windowsError(::GetLastError());
    }
    if (!ok) ::DeleteFileW(path.c_str());  // a short key file would be read as a broken key for good
    return ok ? NewFileWrite::Written : NewFileWrite::Failed;
}

}  // namespace crypto::detail
