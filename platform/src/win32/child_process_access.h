#pragma once

#include <cstdint>

#include "platform/child_process.h"

namespace platform {

// For the shell, which hands back a process that it started: the ChildProcess takes over the handle.
struct ChildProcessAccess {
    static ChildProcess adopt(void* process, std::uint32_t id);
};

}  // namespace platform
