#pragma once

#include <cstdint>

namespace platform {

// The operating-system id of the running process. [any-thread]
std::uint32_t currentProcessId() noexcept;

// Processor time the whole process has used so far (every thread, user and system), in seconds.
// [any-thread]
double processCpuSeconds() noexcept;

// Asks the system to wake the calling thread from its sleeps as close to the requested time as it
// can, for a thread that sleeps until deadlines a fraction of a millisecond apart. Linux: the
// thread's timer slack becomes 1 ns (50 us by default). Windows has no such setting per thread
// (the timer resolution is machine-wide), so there it changes nothing.
void preferPreciseWakeUps() noexcept;

}  // namespace platform
