/*
 * Writes error lines for the library's entries without letting an exception out. Building the text
 * and writing it can both throw, so each function swallows what arises and the line is lost.
 */
#include "api/entry_guard.h"

#include <string>

namespace api {

void LogEntryException(std::string_view entry, int logger, const char* what) noexcept {
    try {
        if (!LogEnabled(logger, logcore::kError)) return;
        std::string text(entry);
        if (what != nullptr) {
            text += ": unexpected exception: ";
            text += what;
        } else {
            text += ": unexpected unknown exception";
        }
        Log(logger, logcore::kError, text);
    } catch (...) {
    }
}

void LogEntryMessage(int logger, int severity, std::string_view message) noexcept {
    try {
        Log(logger, severity, message);
    } catch (...) {
    }
}

}  // namespace api
