#include "plog/bridge.h"

#include <memory>
#include <string_view>

#include "logcore/logger.h"
#include "platform/text.h"
#include "plog/color_console_appender.h"

namespace {

constexpr int kMainLogger = 0;

// Made while the program starts, before any logger, and never released before the main logger
// (which keeps a reference for the rest of the process).
const std::shared_ptr<plog::ColorConsoleAppender> g_consoleSink =
    std::make_shared<plog::ColorConsoleAppender>(plog::Program::kManager);

}  // namespace

extern "C" void plog_init_console(int severity) {
    try {
        logcore::createLogger(kMainLogger, severity, logcore::NoneRecords::kWritten)
            .addAppender(g_consoleSink);
    } catch (...) {
        // Without memory for the logger the manager runs without a log.
    }
}

extern "C" void plog_any(int severity, const char* text, size_t length) {
    if (severity == logcore::kDebug) return;
    const logcore::Logger* logger = logcore::getLogger(kMainLogger);
    if (logger == nullptr || !logger->checkSeverity(severity)) return;
    try {
        std::string_view message(text != nullptr ? text : "", text != nullptr ? length : 0);
        message = message.substr(0, message.find('\0'));
        // The record's text is what the UTF-16 message of the system reads back as.
        const std::string normalised = platform::utf16ToUtf8(platform::utf8ToUtf16(message));
        logger->write(severity, {}, 0, {}, normalised);
    } catch (...) {
    }
}

extern "C" int plog_getseverity(void) {
    const logcore::Logger* logger = logcore::getLogger(kMainLogger);
    return logger != nullptr ? logger->maxSeverity() : 0;
}
