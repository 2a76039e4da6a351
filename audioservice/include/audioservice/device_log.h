#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "logcore/record.h"

// Where the service's device side sends its log records until the service's logger is wired to
// it: one call per record, with a severity of logcore's scale (logcore::kError, kVerb, ...) and the
// record's text. The device side never formats time or thread; the logger does.
// [any-thread] the sink is called on whatever thread logs (notification threads included) and must
// be safe for that; it is never called with a lock of the caller's held except where a class says so.

namespace audioservice {

using DeviceLog = std::function<void(int severity, std::string_view message)>;

// Writes "SEVERITY message" lines to standard error (plog's severity names); the default until the
// service's logging takes the records.
DeviceLog StandardErrorDeviceLog();

// A Windows error number as the device side's failure records show it: lower-case hexadecimal.
std::string HexCode(std::uint32_t code);

}  // namespace audioservice
