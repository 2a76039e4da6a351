#include "com_system.h"

namespace platform::detail {

// Linux has no COM: every initialisation succeeds and there is nothing to give back.
bool systemComInitialize() noexcept {
    return true;
}

void systemComUninitialize() noexcept {}

}  // namespace platform::detail
