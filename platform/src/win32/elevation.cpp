/*
 * Tells whether the process token is elevated, unless the override forces an answer; a token that
 * cannot be opened or queried counts as not elevated.
 */
#include "platform/elevation.h"

#include <windows.h>

#include "../elevation_override.h"

namespace platform {

bool isElevated() {
    if (auto forced = detail::elevationOverride()) return *forced;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    ::CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
}

}  // namespace platform
