#pragma once

#include <mutex>

namespace platform::detail {

// The one lock behind every read and write of the environment.
inline std::mutex& environmentLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace platform::detail
