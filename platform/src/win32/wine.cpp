#include "platform/wine.h"

#include <windows.h>

namespace platform {

bool runsUnderWine() noexcept {
    // Wine's own ntdll exports its version; Windows' does not.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace platform
