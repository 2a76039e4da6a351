#pragma once
// Paths cross the library's boundary as UTF-8 text on every system, while std::filesystem reads a
// plain char string in the local code page on Windows: conversions go through char8_t.

#include <filesystem>
#include <string>
#include <string_view>

namespace TresilMedia {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

}  // namespace TresilMedia
