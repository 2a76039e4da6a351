#pragma once
// The exception guard of every callback that the host calls (timer_cb, manual_cb, fs_cb,
// fileread_cb, http_cb, serveraccept_cb, servererror_cb, eventsock_cb): nothing thrown inside
// reaches the host. What was caught is logged at ERROR to the main logger (when it exists and
// admits ERROR) as the callback's name, then ": unexpected exception: " and the exception's text,
// or ": unexpected unknown exception". The record carries the thread's context as it was before
// the callback: the named wrapper has put it back while the exception left it.

#include <exception>
#include <utility>

namespace api {

// Writes the guard's record; never throws.
void LogHostCallbackFailure(const char* callback, const char* what) noexcept;

// Runs body and answers its result, or `neutral` after a caught exception.
template <class R, class Body>
R GuardHostCallback(const char* callback, R neutral, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        LogHostCallbackFailure(callback, e.what());
    } catch (...) {
        LogHostCallbackFailure(callback, nullptr);
    }
    return neutral;
}

template <class Body>
void GuardHostCallback(const char* callback, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        LogHostCallbackFailure(callback, e.what());
    } catch (...) {
        LogHostCallbackFailure(callback, nullptr);
    }
}

}  // namespace api
