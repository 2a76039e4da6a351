/*
 * Finds the folders a program uses, as filesystem paths, giving nullopt when one cannot be
 * determined. The shared and the roaming data folder come from the shell through knownFolder,
 * which also owns the shell's buffer; the temporary, program and current folders are each found in
 * their own way.
 */
#include "platform/known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dynlib.h"
#include "platform/utf8_path.h"

namespace platform {

namespace {

struct TaskMemFreer {
    void operator()(wchar_t* text) const noexcept { ::CoTaskMemFree(text); }
};

std::optional<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id) {
    wchar_t* raw = nullptr;
    // The buffer is the caller's to free even when the call fails.
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    const std::unique_ptr<wchar_t, TaskMemFreer> text(raw);
    if (FAILED(result) || text == nullptr || text.get()[0] == L'\0') return std::nullopt;
    return std::filesystem::path(text.get());
}

}  // namespace

std::optional<std::filesystem::path> commonAppDataFolder() {
    return knownFolder(FOLDERID_ProgramData);
}

std::optional<std::filesystem::path> userAppDataFolder() {
    return knownFolder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> userTempFolder() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // On success the length leaves out the terminating zero; for a buffer that is too small it is
    // the size needed. A result of at least the buffer's size therefore asks for a second try, and
    // the check after it catches a path that grew in between.
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    std::wstring folder(buffer.data(), length);
    // "C:\" keeps its separator: without it the path would name the drive's current folder.
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> programFolder() {
    const std::string program = executablePath();
    if (program.empty()) return std::nullopt;
    return pathFromUtf8(program).parent_path();
}

std::optional<std::filesystem::path> currentFolder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return folder;
}

}  // namespace platform
