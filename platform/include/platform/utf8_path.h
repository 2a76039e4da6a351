#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Paths to and from the system's UTF-8 texts. std::filesystem reads and writes a char string in
// the system's narrow encoding, which is UTF-8 on Linux but the ANSI code page on Windows, where
// a name outside that page is lost. These go through char8_t, which is UTF-8 on both systems.
// [any-thread] Pure; the same bytes as the plain char conversions on Linux.

// The path that UTF-8 text names.
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The UTF-8 text of a path (for logs, the host, and the platform calls that take UTF-8).
inline std::string utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace platform
