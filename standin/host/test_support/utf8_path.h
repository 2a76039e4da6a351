#pragma once
// A path as the UTF-8 text that the loaders and the plug-in's entries take (path::string() is the
// ANSI code page's text on Windows).

#include <filesystem>
#include <string>

#include "platform/text.h"

namespace host::testing {

inline std::string Utf8(const std::filesystem::path& path) {
    return platform::utf16ToUtf8(path.u16string());
}

}  // namespace host::testing
