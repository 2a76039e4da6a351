#pragma once

namespace platform {

// Whether this Windows program runs under Wine rather than on Windows (always false on Linux).
// Tests use it to skip, with the reason, what Wine does not do as Windows does; the system's own
// behaviour never depends on it. [any-thread]
bool runsUnderWine() noexcept;

}  // namespace platform
