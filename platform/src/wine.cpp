/*
 * Answers false on every call, without probing the system at all.
 */
#include "platform/wine.h"

namespace platform {

bool runsUnderWine() noexcept {
    return false;
}

}  // namespace platform
