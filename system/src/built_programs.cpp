/*
 * Fills Programs by position from build-time macros, so their order follows its fields.
 */
#include "system/road.h"

namespace systemroad {

Programs BuiltPrograms() {
    return {QUIRAL_SERVICE_PROGRAM, QUIRAL_MANAGER_PROGRAM, QUIRAL_SVCCTL_DAEMON,
            QUIRAL_DRIVER_INF,      QUIRAL_EMBED_DEMO,      QUIRAL_NODE,
            QUIRAL_PAGE_DRIVER};
}

}  // namespace systemroad
