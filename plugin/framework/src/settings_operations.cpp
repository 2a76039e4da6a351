/*
 * Writes settings results and texts to the main logger, checking the severity first so that
 * unwanted records cost no formatting.
 */
#include "framework/settings_operations.h"

#include "log.h"

namespace framework::detail {

void LogSettingsResult(int severity, std::string_view prefix, const CJsonResult& result) {
    if (!MainLogs(severity)) return;
    std::string line(prefix);
    line += result.ToString();
    LogMain(severity, line);
}

void LogSettingsText(int severity, std::string_view text) {
    if (MainLogs(severity)) LogMain(severity, text);
}

}  // namespace framework::detail
