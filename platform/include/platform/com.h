#pragma once

#include <cstdint>

namespace platform {

// COM initialisation of the calling thread. Windows: CoInitializeEx with the single-threaded
// apartment (what CoInitialize does). Linux has no COM: the calls only count.
// [any-thread] each call acts on the calling thread; the counters are process-wide.

// Joins the calling thread to a single-threaded apartment. True when the thread now holds one more
// initialisation that comUninitialize must give back (also when it was in such an apartment
// already); false when COM refused (for example the thread is in the multithreaded apartment),
// and then there is nothing to give back. Always true on Linux.
bool comInitialize() noexcept;

// Gives back one initialisation of the calling thread taken by a successful comInitialize.
void comUninitialize() noexcept;

// Calls of comInitialize and comUninitialize since the process started, successful or not, so
// that tests can check the balance of every path.
struct ComCallCounts {
    std::uint64_t initialised = 0;
    std::uint64_t uninitialised = 0;
};
ComCallCounts comCallCounts() noexcept;

}  // namespace platform
