#include "com_system.h"

#include <objbase.h>

namespace platform::detail {

bool systemComInitialize() noexcept {
    // S_FALSE (already in this apartment) also takes a reference that must be given back.
    return SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void systemComUninitialize() noexcept {
    ::CoUninitialize();
}

}  // namespace platform::detail
