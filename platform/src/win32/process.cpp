#include "platform/process.h"

#include <windows.h>

namespace platform {

std::uint32_t currentProcessId() noexcept {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

double processCpuSeconds() noexcept {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    auto ticks = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns units
}

void preferPreciseWakeUps() noexcept {
    // Nothing per thread: the timer resolution is a setting of the whole machine.
}

}  // namespace platform
