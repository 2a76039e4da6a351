/*
 * Reports whether the process is elevated: an override wins, otherwise effective user 0 counts.
 */
#include "platform/elevation.h"

#include <unistd.h>

#include "elevation_override.h"

namespace platform {

bool isElevated() {
    if (auto forced = detail::elevationOverride()) return *forced;
    return ::geteuid() == 0;
}

}  // namespace platform
