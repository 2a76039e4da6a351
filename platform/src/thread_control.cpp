// The parts of the thread layer that are the same on every system: the error texts (Windows'
// own, so that messages read the same everywhere) and the installable control that tests replace.
#include <atomic>
#include <string>

#include "platform/threads.h"

namespace platform {

namespace {

std::atomic<IThreadControl*> g_installed{nullptr};

}  // namespace

std::string threadErrorMessage(ThreadError error) {
    switch (error) {
        case ThreadError::kNone:
            return "";
        case ThreadError::kAccessDenied:
            return "Access is denied.";
        case ThreadError::kNotSupported:
            return "The request is not supported.";
        case ThreadError::kInvalidParameter:
            return "The parameter is incorrect.";
        case ThreadError::kInvalidHandle:
            return "The handle is invalid.";
        case ThreadError::kAlreadyBackground:
            return "The thread is already in background processing mode.";
        case ThreadError::kNotBackground:
            return "The thread is not in background processing mode.";
    }
    return "Unknown error.";
}

IThreadControl& threadControl() noexcept {
    IThreadControl* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : systemThreadControl();
}

IThreadControl* installThreadControl(IThreadControl* control) noexcept {
    IThreadControl* previous = g_installed.exchange(control, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &systemThreadControl();
}

}  // namespace platform
