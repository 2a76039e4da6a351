#pragma once
// The user's own folders as the Linux side of the layer finds them.

#include <unistd.h>

#include <string>

#include "platform/environment.h"

namespace platform::detail {

// $TMPDIR when set and not empty, else /tmp.
inline std::string userTemporaryFolder() {
    if (auto folder = getEnvironment("TMPDIR"); folder && !folder->empty()) return *folder;
    return "/tmp";
}

// $XDG_RUNTIME_DIR when set and not empty, else the temporary folder.
inline std::string userRuntimeFolder() {
    if (auto folder = getEnvironment("XDG_RUNTIME_DIR"); folder && !folder->empty()) return *folder;
    return userTemporaryFolder();
}

}  // namespace platform::detail
