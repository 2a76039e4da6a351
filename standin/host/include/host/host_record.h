#pragma once
// The host's record (HostInfo) that the plug-in receives in CheckCompatibility and CreateInstance.
// The stand-in fills the information fields; its services fill the service entries.

#include <cstdint>

#include "api/plugin_abi.h"

namespace host {

struct HostRecordOptions {
    std::uint8_t infoVersion = 7;
    std::uint8_t hostFamily = 1;
    std::int32_t varsCompatibility = 2;
};

// A zero-filled record (every service entry null) with the information fields set. The caller
// keeps it alive while the plug-in may use it.
HostInfo MakeHostRecord(const HostRecordOptions& options = {});

inline constexpr const char* kHostName = "standin host";
inline constexpr const char* kHostVersion = "1.0.0";

}  // namespace host
