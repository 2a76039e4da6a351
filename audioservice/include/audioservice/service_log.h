#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "logcore/appender.h"
#include "logcore/record.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "plog/formatters.h"

// The service's logging. Two process-wide loggers on the system's severity scale, both of which
// write severity-0 records whatever their maximum:
// - the main logger (logcore instance 0): one appender, the colour console on standard error or
//   the event log; a record is formatted and written on the thread that logs it;
// - the buffered logger (instance 1, made by the first StartLogFlushThread): its appender queues
//   records in the lock-free ring, which the flush thread replays into the main logger. Threads
//   that must not wait for console or event-log output (each instance's audio loop, the
//   driver-removal notification) log here.
// A logger that does not exist yet writes nothing. Each thread's log name (plog::SetThreadLogName)
// prefixes the lines that thread formats. Logging never reports a failure.

namespace audioservice {

inline constexpr int kMainLogger = 0;
inline constexpr int kBufferedLogger = 1;

// The event source the event-log appender reports through, on the local machine.
inline constexpr std::u16string_view kEventSourceName = u"VELDOR.NX.drv";

// The severity type of the processing library's log callback.
using LogSeverity = std::int32_t;

// The event type of a record: error for FATAL and ERROR, warning for WARN, information for every
// other severity (NONE and DEBUG included).
platform::EventType EventLogType(int severity) noexcept;

// Reports each record as one event: its type by EventLogType, the severity as the category, event
// id 0, and the MessageOnlyFormatter text as the single insertion string. [any-thread] reports are
// independent calls; a failing one is ignored.
class EventLogAppender final : public logcore::IAppender {
  public:
    // Over `source`, which the appender closes when destroyed; with none it writes nothing.
    explicit EventLogAppender(std::unique_ptr<platform::EventSource> source) noexcept;

    void write(const logcore::Record& record) override;

  private:
    plog::MessageOnlyFormatter formatter_;
    std::unique_ptr<platform::EventSource> source_;
};

// The two appenders of the main logger.
struct ServiceLogAppenders {
    std::shared_ptr<logcore::IAppender> console;
    std::shared_ptr<logcore::IAppender> eventLog;
};

// [entry thread] On the first call in the process: makes the colour console appender on standard
// error and the event-log appender, which opens kEventSourceName now. Later calls keep them.
void MakeLogAppenders();

// [test set-up] Puts `appenders` in place of the process's, as if MakeLogAppenders had made them.
void ReplaceLogAppenders(ServiceLogAppenders replacement);

enum class LogTarget {
    kConsole,
    kEventLog,
};

// [entry thread] Makes the main logger (once per process) with `level` as its maximum and the
// chosen appender, made by MakeLogAppenders when missing, as its only one. A later call sets the
// maximum and the appender again.
void SetupMainLogger(int level, LogTarget target);

// [library threads] The processing library's log records: severities 0 to 9 only (its DEBUG
// records never enter the log); the UTF-8 text (invalid sequences print as U+FFFD) goes to the
// main logger's appenders on the calling thread, when the main logger exists and admits the
// severity, with the current time and the calling thread. So a severity-0 record is written
// whenever the main logger exists. Never throws.
void OnLibraryLog(LogSeverity severity, std::string_view utf8) noexcept;

// The time of a record made now: whole seconds since 1970 and milliseconds, read from the log clock.
// [any-thread, real-time]
logcore::Timestamp LogTimeNow() noexcept;

// [test set-up] Makes `clock` the log clock (null: the system clock again); it must outlive its
// installation.
void InstallLogClock(const platform::IClock* clock) noexcept;

// A record made now on the calling thread, by the log clock. Its texts are views of the arguments.
logcore::Record MakeLogRecord(int severity, std::string_view message,
                              std::source_location where = std::source_location::current()) noexcept;

// [any-thread] One record on the main logger (formatted and written now) or the buffered logger.
void Log(int logger, int severity, std::string_view message,
         std::source_location where = std::source_location::current()) noexcept;

}  // namespace audioservice
