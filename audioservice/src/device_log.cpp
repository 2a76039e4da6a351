/*
 * Supplies a log function that writes one line per record to standard error, and the hexadecimal
 * form of error codes used in messages.
 */
#include "audioservice/device_log.h"

#include <cstdio>

#include "plog/severity.h"

namespace audioservice {

DeviceLog StandardErrorDeviceLog() {
    return [](int severity, std::string_view message) {
        const std::string_view name = plog::severityName(severity);
        std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(name.size()), name.data(),
                     static_cast<int>(message.size()), message.data());
    };
}

std::string HexCode(std::uint32_t code) {
    // Eight digits and the terminating null: 0xFFFFFFFF gives ffffffff.
    char text[9];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(code));
    return text;
}

}  // namespace audioservice
