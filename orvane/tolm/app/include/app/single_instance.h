#pragma once

#include <string>

// The manager runs once per user and lock name: a second copy brings the first copy's window
// forward and ends. [start-up thread]

namespace tolm {

// The lock's names: the copy with the tray and the copy without it (the elevated one) may run
// side by side.
inline constexpr const char* kTrayLockName = "quiralveldornxdrv";
inline constexpr const char* kNoTrayLockName = "quiralveldornxdrvvadmin";

// The lock name for a copy: it follows elevation, so that the plain copy that restarts itself
// elevated ("runas", tray disabled) never finds its own lock held.
const char* LockName(bool elevated);

enum class InstanceOutcome {
    kTaken,       // this copy holds the lock until ReleaseSingleInstance
    kHandedOver,  // another copy holds it; its window (when found) was brought forward
    kFailed,      // the lock could not be made or taken; `*error` says why
};

// Takes the program-wide lock named `lockName`, or, when another copy holds it, looks for the
// window titled `title` and brings it forward (restored, shown, raised).
InstanceOutcome CreateSingleInstance(const std::string& lockName, const std::string& title,
                                     std::string* error);

// Releases the lock if held; safe to call twice.
void ReleaseSingleInstance();

}  // namespace tolm
