/*
 * Maps a severity to its printed name through a table indexed by the number itself, so 3 gives
 * "WARN".
 */
#include "plog/severity.h"

#include <array>

namespace plog {

std::string_view severityName(Severity severity) noexcept {
    static constexpr std::array<std::string_view, 11> kNames{
        "NONE", "FATAL", "ERROR", "WARN", "INFO", "VERB", "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
    if (severity < logcore::kFatal || severity > logcore::kDebug) return kNames[0];
    return kNames[static_cast<std::size_t>(severity)];
}

}  // namespace plog
