#pragma once

namespace platform {

// Whether the process runs with administrator rights: on Windows an elevated process token, on
// Linux effective user id 0. The setting QUIRAL_ELEVATED ("0" or "1") overrides either, so that tests,
// which run as root in CI, can also run as a plain user would. What needs the rights (writing the
// machine hive of the registry, among others) asks this, so the override holds across the layer.
// [any-thread]
bool isElevated();

}  // namespace platform
