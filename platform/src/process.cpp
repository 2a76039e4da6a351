/*
 * Asks the kernel about the running process and adjusts its timers, keeping no state of its own.
 */
#include "platform/process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <ctime>

namespace platform {

std::uint32_t currentProcessId() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

double processCpuSeconds() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Sets the calling thread's timer slack to 1 ns; passing 0 would restore its default.
void preferPreciseWakeUps() noexcept {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace platform
