#pragma once
// Records of the framework go to the main logger (instance 0), which hands them to the host.

#include "logcore/logger.h"

#include <string_view>

namespace framework::detail {

inline void LogMain(int severity, std::string_view text, const char* function = "") {
    logcore::log(0, severity, "", 0, function, text);
}

inline bool MainLogs(int severity) {
    const logcore::Logger* logger = logcore::getLogger(0);
    return logger != nullptr && logger->checkSeverity(severity);
}

}  // namespace framework::detail
