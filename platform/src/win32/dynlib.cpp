#include "platform/dynlib.h"

#include <windows.h>

#include <vector>

#include "platform/text.h"

namespace platform {

struct DynamicLibraryAccess {
    static DynamicLibrary make(void* handle) { return DynamicLibrary(handle); }
};

namespace {

// The library's own folder, the program's folder, the folders the process added and the system
// folder: the only places searched for the library's dependencies. Never the current folder.
constexpr DWORD kSearchFromPath = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                  LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;
// The library's own folder is named only by a full path, so a bare name goes without it.
constexpr DWORD kSearchForName =
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;

std::wstring wide(const std::string& utf8) {
    const std::u16string u16 = utf8ToUtf16(utf8);
    return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// The system's text for an error number, without its line break, with the number after it.
std::string systemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer != nullptr ? narrow(buffer, n) : std::string("error");
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text + " (" + std::to_string(error) + ")";
}

// The file name of a module, however long.
std::string moduleFileName(HMODULE module) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            return narrow(buffer.data(), n);
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// "C:\..." or "\\server\share\..." (also "\\?\..."): a path that names one file wherever the
// process runs. "C:file" and "\file" depend on the current drive or its folder and do not count.
bool isAbsolute(const std::string& path) {
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && isSeparator(path[2]);
    const bool unc =
        path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
    return drive || unc;
}

LoadResult load(const std::string& shown, const std::wstring& file, DWORD flags) {
    HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, flags);
    if (module == nullptr) {
        const DWORD code = ::GetLastError();
        return {DynamicLibrary(), "cannot load " + shown + ": " + systemMessage(code), code};
    }
    return {DynamicLibraryAccess::make(module), {}};
}

}  // namespace

void* DynamicLibrary::symbol(const std::string& name, std::string* error, std::uint32_t* systemError) const {
    auto fail = [&](std::string text, DWORD code) -> void* {
        if (error != nullptr) {
            *error = std::move(text);
        }
        if (systemError != nullptr) {
            *systemError = code;
        }
        return nullptr;
    };
    if (handle_ == nullptr) {
        return fail("no library loaded", ERROR_INVALID_HANDLE);
    }
    // GetProcAddress reads this module's export table only, by exact name.
    FARPROC address = name.empty() ? nullptr : ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
    if (address == nullptr) {
        const DWORD code = name.empty() ? ERROR_PROC_NOT_FOUND : ::GetLastError();
        return fail("undefined symbol: " + name + " in " + path(), code);
    }
    if (error != nullptr) {
        error->clear();
    }
    if (systemError != nullptr) {
        *systemError = 0;
    }
    return reinterpret_cast<void*>(address);
}

std::string DynamicLibrary::path() const {
    return handle_ == nullptr ? std::string() : moduleFileName(static_cast<HMODULE>(handle_));
}

LoadResult loadLibraryAt(const std::string& absolutePath) {
    if (!isAbsolute(absolutePath)) {
        return {DynamicLibrary(), "not an absolute path: \"" + absolutePath + "\""};
    }
    // The loader takes only backslashes as separators in a path.
    std::wstring file = wide(absolutePath);
    for (auto& c : file) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return load(absolutePath, file, kSearchFromPath);
}

LoadResult loadLibraryNamed(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) {
        return {DynamicLibrary(), "not a bare library name: \"" + name + "\""};
    }
    return load(name, wide(name), kSearchForName);
}

std::optional<std::string> modulePathOf(const void* address) {
    HMODULE module = nullptr;
    // Unchanged reference count: asking must not keep the module loaded.
    if (address == nullptr || !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                    static_cast<LPCWSTR>(address), &module)) {
        return std::nullopt;
    }
    std::string path = moduleFileName(module);
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::string executablePath() {
    return moduleFileName(nullptr);
}

}  // namespace platform
