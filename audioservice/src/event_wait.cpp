/*
 * Waits until one of several events is signalled, resets that event and returns its index, turning
 * failures of either step into EventError.
 */
#include "audioservice/event_wait.h"

#include <stdexcept>
#include <system_error>

namespace audioservice {

std::size_t WaitAnyEvent(std::span<platform::ManualResetEvent* const> events) {
    std::size_t signalled = 0;
    try {
        signalled = platform::waitAny(
            std::span<const platform::ManualResetEvent* const>(events.data(), events.size()));
    } catch (const std::exception&) {
        throw EventError("Wait for event", kWaitFailed);
    }
    try {
        // Manual-reset events stay signalled, so without this the next wait would return at once.
        events[signalled]->reset();
    } catch (const std::system_error& error) {
        throw EventError("Cannot open reset event", static_cast<std::uint32_t>(error.code().value()));
    }
    return signalled;
}

}  // namespace audioservice
