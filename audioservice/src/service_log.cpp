/*
 * Brings log messages from the service and from a library to the main logger, which writes to the
 * console or to the Windows event log. MakeLogAppenders builds both appenders, SetupMainLogger
 * attaches the chosen one, and Log and OnLibraryLog then write the records whose severity passes.
 * Until the main logger exists, messages for it are dropped. The appenders are shared under a
 * mutex, and the clock behind the record times can be exchanged.
 */
#include "audioservice/service_log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "logcore/logger.h"
#include "platform/text.h"
#include "plog/color_console_appender.h"

namespace audioservice {

namespace {

// Null selects the system clock. The pointer is not owned, so an installed clock must live until
// another one, or null, takes its place and no call still uses it.
std::atomic<const platform::IClock*> g_logClock{nullptr};

}  // namespace

logcore::Timestamp LogTimeNow() noexcept {
    const platform::IClock* clock = g_logClock.load(std::memory_order_acquire);
    const platform::UnixMicros now = (clock != nullptr ? clock : &platform::systemClock())->unixNow();
    const std::int64_t seconds = platform::unixSecondsOf(now);
    // Cuts the time to whole milliseconds: a remainder of 123456 microseconds becomes 123, and is
    // returned as 123000.
    const auto millis = static_cast<std::int32_t>((now - seconds * 1000000) / 1000);
    return {seconds, millis * 1000};
}

void InstallLogClock(const platform::IClock* clock) noexcept {
    g_logClock.store(clock, std::memory_order_release);
}

logcore::Record MakeLogRecord(int severity, std::string_view message, std::source_location where) noexcept {
    logcore::Record record;
    record.time = LogTimeNow();
    record.severity = severity;
    record.threadId = logcore::currentThreadId();
    record.line = where.line();
    record.file = where.file_name();
    record.function = where.function_name();
    record.message = message;
    return record;
}

platform::EventType EventLogType(int severity) noexcept {
    switch (severity) {
        case logcore::kFatal:
        case logcore::kError:
            return platform::EventType::kError;
        case logcore::kWarn:
            return platform::EventType::kWarning;
        default:
            return platform::EventType::kInformation;
    }
}

EventLogAppender::EventLogAppender(std::unique_ptr<platform::EventSource> source) noexcept
    : source_(std::move(source)) {}

void EventLogAppender::write(const logcore::Record& record) {
    if (!source_) return;
    try {
        const std::u16string text = platform::utf8ToUtf16(formatter_.format(record));
        const std::u16string_view strings[] = {text};
        source_->report(EventLogType(record.severity), static_cast<std::uint16_t>(record.severity), 0,
                        strings);
    } catch (...) {
        // Without memory for the text the event is lost; logging never fails.
    }
}

namespace {

struct Appenders {
    std::mutex mutex;
    ServiceLogAppenders made;
};

Appenders& appenders() {
    // Never destroyed: the main logger, which outlives every static, holds one of them.
    static Appenders* const a = new Appenders();
    return *a;
}

}  // namespace

void MakeLogAppenders() {
    auto& a = appenders();
    std::lock_guard lock(a.mutex);
    // An appender already present is kept, so repeated calls are harmless and one set by
    // ReplaceLogAppenders survives. A member left null there is built anew on the next call.
    if (!a.made.console)
        a.made.console = std::make_shared<plog::ColorConsoleAppender>(plog::Program::kService);
    if (!a.made.eventLog)
        a.made.eventLog = std::make_shared<EventLogAppender>(platform::EventSource::open(kEventSourceName));
}

void ReplaceLogAppenders(ServiceLogAppenders replacement) {
    auto& a = appenders();
    std::lock_guard lock(a.mutex);
    a.made = std::move(replacement);
}

void SetupMainLogger(int level, LogTarget target) {
    MakeLogAppenders();
    std::shared_ptr<logcore::IAppender> chosen;
    {
        // The block ends the lock before the logger is touched. The copied shared_ptr keeps the
        // appender alive even if it is replaced in between.
        auto& a = appenders();
        std::lock_guard lock(a.mutex);
        chosen = target == LogTarget::kEventLog ? a.made.eventLog : a.made.console;
    }
    bool created = false;
    logcore::Logger& main =
        logcore::createLogger(kMainLogger, level, logcore::NoneRecords::kWritten, &created);
    // A logger that existed before gets the new level here, so a second setup can change the level
    // as well as the target.
    if (!created) main.setMaxSeverity(level);
    main.setAppenders({std::move(chosen)});
}

void OnLibraryLog(LogSeverity severity, std::string_view utf8) noexcept {
    // Severities outside the range kNone to kVerb5 are dropped before any logger is asked.
    if (severity < logcore::kNone || severity > logcore::kVerb5) return;
    const logcore::Logger* main = logcore::getLogger(kMainLogger);
    if (main == nullptr || !main->checkSeverity(severity)) return;
    // The conversions allocate and may throw. An exception leaving this noexcept function would
    // end the process, so the message is given up instead.
    try {
        // The record's text is what the library's text reads as in UTF-16.
        const std::string text = platform::utf16ToUtf8(platform::utf8ToUtf16(utf8));
        // The library's records name no site of ours (an empty source location).
        main->write(MakeLogRecord(severity, text, std::source_location()));
    } catch (...) {
    }
}

void Log(int logger, int severity, std::string_view message, std::source_location where) noexcept {
    const logcore::Logger* target = logcore::getLogger(logger);
    // The severity is tested first, so no record is built for a message that would not be written.
    if (target != nullptr && target->checkSeverity(severity))
        target->write(MakeLogRecord(severity, message, where));
}

}  // namespace audioservice
