/*
 * Lowers the process's soft file size limit for the lifetime of an object and ignores SIGXFSZ
 * meanwhile; the destructor restores both, but only if the constructor succeeded.
 */
#include "platform/file_size_limit.h"

#include <sys/resource.h>

#include <csignal>

namespace platform {

ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) noexcept {
    rlimit saved{};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return;
    savedCurrent_ = saved.rlim_cur;
    savedMaximum_ = saved.rlim_max;
    // Without this a write past the limit ends the process (SIGXFSZ) instead of failing.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit changes, so the destructor can raise it again; a value above the hard
    // limit makes setrlimit fail.
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        std::signal(SIGXFSZ, savedHandler_);
        return;
    }
    active_ = true;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    if (!active_) return;
    rlimit saved{};
    saved.rlim_cur = static_cast<rlim_t>(savedCurrent_);
    saved.rlim_max = static_cast<rlim_t>(savedMaximum_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler_);
}

}  // namespace platform
