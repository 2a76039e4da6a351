#pragma once

#include <optional>

#include "platform/environment.h"

namespace platform::detail {

// The QUIRAL_ELEVATED setting: "1" counts as elevated, "0" as not; anything else leaves the system's
// own answer.
inline std::optional<bool> elevationOverride() {
    const auto value = getEnvironment("QUIRAL_ELEVATED");
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

}  // namespace platform::detail
