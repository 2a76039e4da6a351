/*
 * Counts each initialise and uninitialise call, failed ones included, then forwards it to the
 * system layer.
 */
#include "platform/com.h"

#include <atomic>

#include "com_system.h"

namespace platform {

namespace {
std::atomic<std::uint64_t> g_initialised{0};
std::atomic<std::uint64_t> g_uninitialised{0};
}  // namespace

bool comInitialize() noexcept {
    g_initialised.fetch_add(1);
    return detail::systemComInitialize();
}

void comUninitialize() noexcept {
    g_uninitialised.fetch_add(1);
    detail::systemComUninitialize();
}

ComCallCounts comCallCounts() noexcept {
    // Two separate loads: a call between them may show in the second alone.
    return {g_initialised.load(), g_uninitialised.load()};
}

}  // namespace platform
