#pragma once
// UTF-8 and the wide texts of the Win32 calls, for the Windows sources of the layer.

#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::detail {

inline std::wstring toWide(std::string_view utf8) {
    const std::u16string utf16 = utf8ToUtf16(utf8);
    return std::wstring(utf16.begin(), utf16.end());
}

inline std::string fromWide(std::wstring_view wide) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace platform::detail
