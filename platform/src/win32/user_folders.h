#pragma once
// The user's temporary folder as the Windows side of the layer finds it.

#include <windows.h>

#include <string>

namespace platform::detail {

// GetTempPathW's answer (it ends with a backslash), or empty when the system gives none.
inline std::wstring userTemporaryFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return std::wstring();
    return std::wstring(buffer, length);
}

}  // namespace platform::detail
