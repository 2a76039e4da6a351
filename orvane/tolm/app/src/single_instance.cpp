/*
 * Keeps a second copy of the program from running beside the first. CreateSingleInstance tries a
 * named lock: if it gets it, the lock moves into process-wide storage and stays held until
 * ReleaseSingleInstance; if another copy holds it, that copy's window is raised instead. The
 * caller must act on the outcome, since only kFailed fills in the error text.
 */
#include "app/single_instance.h"

#include <optional>

#include "platform/single_instance.h"
#include "platform/window_finder.h"

namespace tolm {

namespace {

std::optional<platform::SingleInstanceLock>& Lock() {
    static std::optional<platform::SingleInstanceLock> lock;
    return lock;
}

}  // namespace

const char* LockName(bool elevated) {
    return elevated ? kNoTrayLockName : kTrayLockName;
}

InstanceOutcome CreateSingleInstance(const std::string& lockName, const std::string& title,
                                     std::string* error) {
    auto lock = platform::SingleInstanceLock::create(lockName);
    if (!lock) {
        *error = "the single-instance lock \"" + lockName + "\" cannot be made";
        return InstanceOutcome::kFailed;
    }
    std::uint32_t code = 0;
    switch (lock->tryTake(&code)) {
        case platform::SingleInstanceLock::Outcome::kTaken:
            // Without this move the local lock object would be destroyed on return, and nothing
            // would hold the lock for the rest of the run.
            Lock() = std::move(lock);
            return InstanceOutcome::kTaken;
        case platform::SingleInstanceLock::Outcome::kHeld:
            // A window that cannot be found or raised is not reported: the other copy runs all the same.
            if (const auto window = platform::findWindow(title)) platform::bringWindowForward(*window);
            return InstanceOutcome::kHandedOver;
        case platform::SingleInstanceLock::Outcome::kFailed:
            break;
    }
    *error =
        "the single-instance lock " + lock->path() + " cannot be taken (error " + std::to_string(code) + ")";
    return InstanceOutcome::kFailed;
}

void ReleaseSingleInstance() {
    // With no lock stored, as after kHandedOver or kFailed, this does nothing.
    if (Lock()) Lock()->release();
    Lock().reset();
}

}  // namespace tolm
