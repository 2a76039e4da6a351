#pragma once
// COM initialisation of the thread that binds the wrapper library. The wrapper may use COM on
// the thread of the plug-in's first static initialisation, so the binding initialises it before
// loading and uninitialises it when it gives up or releases the binding.
//
// On Windows these are CoInitialize(nullptr) and CoUninitialize. Elsewhere there is no COM: the
// calls do nothing but count, so that the balance of every path can be checked.
// [any-thread] each call acts on the calling thread; the counters are process-wide.

#include <cstdint>

namespace watermark {

// Initialises COM on the calling thread; its result is not looked at by the binding.
void ComInitialize() noexcept;
// Undoes one ComInitialize of the calling thread.
void ComUninitialize() noexcept;

struct ComCallCounts {
    std::uint64_t initialised = 0;
    std::uint64_t uninitialised = 0;
};
// Calls since the process started.
ComCallCounts ComCounts() noexcept;

} // namespace watermark
