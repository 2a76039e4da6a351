/*
 * Reads and writes environment variables, converting between UTF-8 and UTF-16. One lock covers the
 * system calls, so that for its users the size query and the read after it see the same value.
 * systemRoot has no folder to give here.
 */
#include "platform/environment.h"

#include <windows.h>

#include <vector>

#include "../environment_lock.h"
#include "platform/text.h"

namespace platform {

std::optional<std::string> getEnvironment(std::string_view name) {
    const std::u16string wide = utf8ToUtf16(name);
    const auto* key = reinterpret_cast<const wchar_t*>(wide.c_str());
    std::lock_guard lock(detail::environmentLock());
    DWORD size = ::GetEnvironmentVariableW(key, nullptr, 0);
    // The size counts the terminating zero, so a variable that exists gives at least 1: "abc" asks
    // for 4, and the second call returns 3.
    if (size == 0) return std::nullopt;
    std::vector<wchar_t> buffer(size);
    const DWORD length = ::GetEnvironmentVariableW(key, buffer.data(), size);
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
}

bool setEnvironment(std::string_view name, const std::optional<std::string>& value) {
    // '=' ends the name in an environment entry, so such a name is refused before anything
    // changes.
    if (name.empty() || name.find('=') != std::string_view::npos) return false;
    const std::u16string key = utf8ToUtf16(name);
    const std::u16string text = value ? utf8ToUtf16(*value) : std::u16string();
    std::lock_guard lock(detail::environmentLock());
    // The C runtime keeps its own copy of the environment, which getenv reads: both are set.
    const BOOL set =
        ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(key.c_str()),
                                  value ? reinterpret_cast<const wchar_t*>(text.c_str()) : nullptr);
    ::_wputenv_s(reinterpret_cast<const wchar_t*>(key.c_str()),
                 value ? reinterpret_cast<const wchar_t*>(text.c_str()) : L"");
    return set != FALSE;
}

std::optional<std::filesystem::path> systemRoot() {
    return std::nullopt;
}

}  // namespace platform
