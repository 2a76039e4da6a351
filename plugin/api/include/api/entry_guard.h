#pragma once
// The guard that every table entry wraps around its work: no exception leaves the library.
//
// GuardedEntry runs `body` and turns any exception into the entry's neutral result, after
// logging "<entry>: unexpected exception: <what>" (or "<entry>: unexpected unknown exception")
// at ERROR through `logger` (the audio-path logger for the audio entry, the main logger for all
// others). Objects of `body` (a ScopedInstanceName in particular) are destroyed before the
// record is written, so the record carries the context the caller had.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/host_log.h"

namespace api {

// Logs the caught exception; never throws. `what` null means an unknown exception.
void LogEntryException(std::string_view entry, int logger, const char* what) noexcept;

// Logs a fixed message (a null-handle message, a failure line); never throws.
void LogEntryMessage(int logger, int severity, std::string_view message) noexcept;

template <class Result, class Body>
Result GuardedEntry(std::string_view entry, int logger, Result neutral, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& error) {
        LogEntryException(entry, logger, error.what());
    } catch (...) {
        LogEntryException(entry, logger, nullptr);
    }
    return neutral;
}

template <class Body>
void GuardedEntry(std::string_view entry, int logger, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        LogEntryException(entry, logger, error.what());
    } catch (...) {
        LogEntryException(entry, logger, nullptr);
    }
}

}  // namespace api
