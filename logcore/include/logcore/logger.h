#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "logcore/appender.h"
#include "logcore/record.h"

namespace logcore {

using AppenderList = std::vector<std::shared_ptr<IAppender>>;

// What a logger does with a record of severity kNone. The plug-in's loggers drop them; the
// manager's and the service's write them whatever the maximum (they print as NONE).
enum class NoneRecords {
    kDropped,
    kWritten,
};

// A logger instance: a maximum severity and an ordered list of appenders.
// Loggers of the registry (createLogger) live until the process ends; a logger made directly
// (tests, private loggers) must not be written to while it is destroyed.
// [any-thread] every member may be called from any thread at any time.
// The write path takes no lock and allocates nothing beyond what the appenders do: the maximum is
// one atomic, and the list is read through an atomic pointer, so that a real-time thread may log
// through a logger whose appenders are lock-free.
class Logger {
  public:
    explicit Logger(int instance, int maxSeverity, NoneRecords none = NoneRecords::kDropped);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    int instance() const noexcept { return instance_; }

    // The maximum is one atomic value: reading it takes no lock (every logging call tests it).
    int maxSeverity() const noexcept { return maxSeverity_.load(std::memory_order_relaxed); }
    void setMaxSeverity(int maxSeverity) noexcept {
        maxSeverity_.store(maxSeverity, std::memory_order_relaxed);
    }

    // True when a record of this severity would be written: a kNone record as the logger's rule
    // says, any other when it is at most the maximum.
    bool checkSeverity(int severity) const noexcept {
        return severity == kNone ? none_ == NoneRecords::kWritten : severity <= maxSeverity();
    }

    // Hands the record to every appender, in list order, when checkSeverity(record.severity) holds;
    // returns whether it did. The record's instance is set to this logger's number.
    // The list is taken as it stands when the call starts: a concurrent replacement does not
    // change the appenders of a write in progress, and a replaced appender stays alive until every
    // write that took it has returned.
    bool write(const Record& record) const;

    // Builds a record with the current time and the calling thread's id, then write(record).
    bool write(int severity, std::string_view file, std::int64_t line, std::string_view function,
               std::string_view message) const;

    // Appends an appender at the end of the list (null is ignored).
    void addAppender(std::shared_ptr<IAppender> appender);

    // Replaces the whole list at once (null entries are dropped). An empty list makes the
    // logger write nowhere. Returns once no write uses the old list any more, so that the old
    // appenders are released here; called from inside an appender's write, it returns at once and
    // the old list is kept until the logger is destroyed.
    void setAppenders(AppenderList appenders);

    // A copy of the current list.
    AppenderList appenders() const;

  private:
    class ReadGuard;
    void replace(std::unique_lock<std::mutex>& lock, AppenderList* next);

    const int instance_;
    const NoneRecords none_;
    std::atomic<int> maxSeverity_;
    // The list is immutable once published. Writers announce themselves in the counter of the
    // epoch they start in; a replacement publishes the new list, then flips the epoch twice, each
    // time waiting until the counter it left is empty, before it frees the old list.
    std::atomic<const AppenderList*> list_;
    std::atomic<unsigned> epoch_{0};
    mutable std::array<std::atomic<int>, 2> writers_{};
    std::mutex replaceMutex_;  // one list change at a time (held until the new list is published)
    std::mutex graceMutex_;    // one replacement's wait for old writers at a time
    std::vector<std::unique_ptr<const AppenderList>> retired_;  // lists kept until destruction
};

// Instance numbers are 0..kMaxLoggerInstances-1.
inline constexpr int kMaxLoggerInstances = 64;

// Creates logger `instance` with the given maximum and no appenders, at most once per process.
// When the logger exists already, it is returned unchanged (its maximum and appenders are kept,
// `maxSeverity` is ignored) and *created is set to false; after a real creation *created is true.
// Concurrent calls for one number create one logger. Throws std::out_of_range for a number outside
// 0..kMaxLoggerInstances-1. The logger drops kNone records.
Logger& createLogger(int instance, int maxSeverity, bool* created = nullptr);

// As above, with the logger's rule for kNone records (kept, like the maximum, when the logger
// exists already).
Logger& createLogger(int instance, int maxSeverity, NoneRecords none, bool* created = nullptr);

// The logger with this number, or null when it does not exist yet (or the number is out of range).
// Lock-free.
Logger* getLogger(int instance) noexcept;

// Writes through logger `instance` when it exists; a missing logger writes nothing. Returns
// whether the record was handed to the appenders.
bool log(int instance, int severity, std::string_view file, std::int64_t line, std::string_view function,
         std::string_view message);

}  // namespace logcore
