#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the stand-in driver store reads of a driver package (INF) file.

namespace vdriver {

struct InfPackage {
    std::uint32_t error = 0;  // a Win32 error number: 0, or why the package is no package
    std::string className;    // [Version] Class
    std::string classGuid;    // [Version] ClassGuid, as written
    // [Version] DriverVer "mm/dd/yyyy,w.x.y.z" as year, month, day, w, x, y, z: ordered as the
    // system orders drivers (the date first, then the version).
    std::array<std::uint32_t, 7> driverVer{};
    std::vector<std::string> hardwareIds;  // the first id of each line of the [Models] sections
};

// Parses the text of an INF file. Section and key names compare without regard to case;
// comments start at ';' outside quotes. Errors: kInvalidClass without Class or ClassGuid in
// [Version]; kInvalidParameter for a missing or malformed DriverVer.
InfPackage parseInf(std::string_view text);

}  // namespace vdriver
