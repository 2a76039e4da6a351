/*
 * Counts the COM initialise and uninitialise calls and, on Windows, passes them on to COM for the
 * calling thread.
 */
#include "watermark/com_apartment.h"

#include <atomic>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace watermark {

namespace {
std::atomic<std::uint64_t> g_initialised{0};
std::atomic<std::uint64_t> g_uninitialised{0};
} // namespace

void ComInitialize() noexcept {
    // Counts attempts: the result of CoInitialize is dropped, so a refused one counts too.
    g_initialised.fetch_add(1);
#ifdef _WIN32
    (void)CoInitialize(nullptr);
#endif
}

void ComUninitialize() noexcept {
    g_uninitialised.fetch_add(1);
#ifdef _WIN32
    CoUninitialize();
#endif
}

ComCallCounts ComCounts() noexcept { return {g_initialised.load(), g_uninitialised.load()}; }

} // namespace watermark
