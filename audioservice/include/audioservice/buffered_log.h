#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>

#include "logcore/log_ring.h"
#include "platform/clock.h"
#include "plog/plog.h"

// The service's buffered logger (instance kBufferedLogger of service_log.h) and its flush thread.
// The logger's only appender queues each record in one process-wide lock-free ring of 1024 slots;
// the flush thread replays the queued records into the main logger, with the time, severity and
// thread they were logged with, every period and once more when it stops. Replayed lines carry no
// thread-name prefix: the flush thread has no name. A record that finds the ring full is dropped
// and counted; the flush thread reports the drops in one WARN at most once a second.

namespace audioservice {

// What a ring entry keeps of a record's texts: longer ones are cut, so that a producer never
// allocates.
inline constexpr logcore::LogRingTexts kBufferedLogTexts{96, 256, logcore::LogRingTexts::Longer::kCut};

// The shortest time between two WARN records about drops.
inline constexpr std::chrono::seconds kDropReportInterval{1};

// [any-thread] On the first call in the process: makes the buffered logger with the main logger's
// maximum (0 when there is no main logger yet) and sets the ring up. Later calls do nothing.
void SetupBufferedLogger();

// [consumer] Replays every queued entry into the main logger, which applies its own maximum;
// returns how many left the ring. 0 when the ring is not set up or there is no main logger.
std::size_t FlushLogRing();

// [any-thread] Records dropped because the ring was full, since the process started.
std::uint64_t DroppedLogRecords() noexcept;

// The flush thread. Start and stop it from one thread (the entry's), never from the thread itself.
class LogFlushThread {
  public:
    // `clock` times the drop reports; it must outlive the object.
    explicit LogFlushThread(const platform::IClock& clock = platform::systemClock()) noexcept
        : clock_(&clock) {}
    ~LogFlushThread();
    LogFlushThread(const LogFlushThread&) = delete;
    LogFlushThread& operator=(const LogFlushThread&) = delete;

    bool Running() const noexcept { return thread_.joinable(); }

    // One pass of the thread: FlushLogRing, then a WARN on the main logger with the number of
    // records dropped since the last such WARN of the process, unless there were none or this
    // object's last one is less than kDropReportInterval old by its clock. Returns what FlushLogRing
    // returned. [flush thread, or a test while the thread does not run]
    std::size_t FlushOnce();

  private:
    friend void StartLogFlushThread(LogFlushThread& flusher, std::int64_t periodMs);
    friend void StopLogFlushThread(LogFlushThread& flusher);
    void LogFlushLoop();

    const platform::IClock* clock_;
    std::int64_t periodMs_ = 0;
    bool stop_ = false;  // under mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::optional<std::chrono::steady_clock::time_point> lastReport_;  // this object's last drop WARN
};

// [entry thread] Stores the period and a clear stop flag, sets up the buffered logger
// (SetupBufferedLogger) and starts the thread, which runs FlushOnce every `periodMs` until it is
// stopped, then once more. Does nothing while the thread runs. A thread that cannot be created
// raises std::system_error.
void StartLogFlushThread(LogFlushThread& flusher, std::int64_t periodMs);

// [entry thread] Sets the stop flag and, when the thread runs, waits until it has ended: every
// record queued before the call has then been written. Also when the run ends by an exception.
void StopLogFlushThread(LogFlushThread& flusher);

// [any-thread, real-time] One record on the buffered logger, its message formatted into the calling
// thread's own buffer: no lock, no wait, and no allocation (the first call on a thread may set up
// its buffer where the runtime emulates thread-local storage, as MinGW's does). A message longer
// than the ring's message capacity is cut. Nothing is formatted when the buffered logger would drop
// the record. The format is always the caller's own text; a text from elsewhere is an argument.
void LogBufferedFormat(int severity, std::source_location where, const char* format, ...)
    PLOG_PRINTF_FORMAT(3, 4);

}  // namespace audioservice

// SERVICE_LOG_BUFFERED(logcore::kWarn, "buffer %u late", index);
#define SERVICE_LOG_BUFFERED(severity, ...) \
    ::audioservice::LogBufferedFormat((severity), std::source_location::current(), __VA_ARGS__)
