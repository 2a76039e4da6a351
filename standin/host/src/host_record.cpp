/*
 * Builds the host record from zeroed memory, so a field that neither the options nor the constants
 * set reads as zero or null.
 */
#include "host/host_record.h"

#include <cstring>

namespace host {

HostInfo MakeHostRecord(const HostRecordOptions& options) {
    HostInfo info;
    std::memset(&info, 0, sizeof info);
    info.StructSize = sizeof info;
    info.InfoVersion = options.infoVersion;
    info.HostFamily = options.hostFamily;
    info.HostName = kHostName;
    info.HostVersion = kHostVersion;
    info.VarsCompatibility = options.varsCompatibility;
    return info;
}

}  // namespace host
