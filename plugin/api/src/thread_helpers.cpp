/*
 * Wraps the platform's thread control for the calling thread, turning its results into plain
 * values and logging failures at error level. A refused priority change is the exception: it is
 * reported by the return value alone. The control is looked up on every call, so one installed
 * later takes effect at once.
 */
#include "api/thread_helpers.h"

#include "api/entry_guard.h"
#include "platform/threads.h"

namespace api {

int GetCurrentThreadPriority() {
    int priority = 0;
    if (!platform::threadControl().getPriority(priority)) {
        LogEntryMessage(kMainLogger, logcore::kError, "Failed to get thread priority");
        // Zero can also be a real priority; only the log record tells the two apart.
        return 0;
    }
    return priority;
}

bool SetCurrentThreadPriority(std::int32_t priority) {
    return static_cast<bool>(platform::threadControl().setPriority(priority));
}

std::uint64_t GetThreadAffinity() {
    std::uint64_t mask = 0;
    if (!platform::threadControl().getAffinity(mask)) {
        LogEntryMessage(kMainLogger, logcore::kError, "Failed to get thread affinity");
        return 0;
    }
    return mask;
}

// The current mask is read first, and a failed read ends the call before the affinity is touched.
bool SetThreadAffinity(std::uint64_t mask) {
    std::uint64_t current = 0;
    if (!platform::threadControl().getAffinity(current)) {
        LogEntryMessage(kMainLogger, logcore::kError, "Failed to get thread affinity");
        return false;
    }
    if (!platform::threadControl().setAffinity(mask)) {
        LogEntryMessage(kMainLogger, logcore::kError, "Failed to set thread affinity");
        return false;
    }
    return true;
}

bool JoinMmcssProAudio() {
    if (!platform::threadControl().joinProAudio()) {
        LogEntryMessage(kMainLogger, logcore::kError, "Failed to join MMCSS Pro Audio");
        return false;
    }
    return true;
}

}  // namespace api
