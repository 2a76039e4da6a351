#pragma once
// Logging through the host. The plug-in keeps no log of its own: every record ends in the host's
// log callback as a severity and a UTF-8 text.
//
// - Main logger (logcore instance 0): its only appender is the host appender. All code that does
//   not run on the audio thread logs here.
// - Audio-path logger (logcore instance 1): its only appender is the lock-free ring of 1024
//   cells. Code that can run on the audio thread logs here; FlushLogRing replays the ring into the
//   main logger from a control or timer thread.
// Both loggers and the ring are process-wide, shared by every instance, and live until the
// library unloads. A logger that does not exist yet writes nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "api/instance_name.h"
#include "api/plugin_abi.h"
#include "logcore/appender.h"
#include "logcore/log_ring.h"
#include "logcore/logger.h"

namespace api {

inline constexpr int kMainLogger = 0;
inline constexpr int kAudioLogger = 1;
inline constexpr int kInitialLogSeverity = logcore::kInfo;

// The host appender: hands each record to the host callback, prefixed with the calling thread's
// instance-name context unless the message already begins with it. [any-thread] calls into the
// host are serialised by the appender's mutex, held while the callback runs.
class CHostLogAppender final : public logcore::IAppender {
  public:
    void write(const logcore::Record& record) override;

    // Under the mutex: stores the callback; false when it equals the stored one (nothing done).
    // `then` runs under the same mutex after a change (used to finish the logging set-up).
    template <class Then>
    bool ReplaceCallback(QuiralHostLogCallback callback, Then&& then) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (callback == callback_) return false;
        callback_ = callback;
        then();
        return true;
    }

  private:
    std::mutex mutex_;
    QuiralHostLogCallback callback_ = nullptr;
    std::string text_;  // reused under the mutex
};

// The ring appender of the audio-path logger: logcore's lock-free ring of 1024 slots, whose
// entries keep their writer's instance-name context. write() [any-thread, audio thread included]
// takes no lock and never waits: a copy into a preallocated slot plus a few compare-and-swap
// retries; a full ring drops the record. Messages up to kReservedMessage bytes and function names
// up to kReservedFunction bytes are copied without allocating; longer ones are copied whole. File
// names are kept as pointers: they must be static texts.
class AsyncAppender final : public logcore::IAppender {
  public:
    static constexpr std::uint64_t kCapacity = logcore::LogRing::kCapacity;
    static constexpr std::size_t kReservedMessage = 256;
    static constexpr std::size_t kReservedFunction = 96;

    AsyncAppender();
    ~AsyncAppender() override;

    // Allocates the slots (slot i holds sequence i); the set-up flag is set last. Once only.
    void Setup() { ring_.setup(); }
    bool IsSetUp() const noexcept { return ring_.isSetUp(); }

    void write(const logcore::Record& record) override { ring_.write(record); }

    // Empties the ring into `target` [any-thread, several at once]. Each record is written under
    // the instance-name context that its writer had, then the flushing thread's context is back.
    void Flush(const logcore::Logger& target) { ring_.flush(target); }

  private:
    logcore::AsyncAppender ring_;
};

// Table entry bodies (the entries add the exception guard).
void SetLoggerCallbackBody(QuiralHostLogCallback callback);
void SetLogSeverity(std::int32_t severity) noexcept;
int RememberedLogSeverity() noexcept;

// The logging set-up of instance creation: the main logger with the host appender when it does
// not exist yet (at the remembered severity), then the ring when it is not set up yet.
void SetupHostLogging();
// Creates the audio-path logger with the ring appender and sets the ring up. Idempotent.
void SetupLogRing();
// Replays the ring into the main logger; nothing while either is missing. [any-thread]
void FlushLogRing();

// The process-wide appenders (for tests and benchmarks of the wiring).
CHostLogAppender& HostLogAppender();
AsyncAppender& LogRing();

// True when logger `logger` exists and admits `severity`.
bool LogEnabled(int logger, int severity) noexcept;

// Writes one record through logger `logger` when it exists and admits the severity.
void Log(int logger, int severity, std::string_view message,
         std::source_location where = std::source_location::current());

// Builds a message with stream insertion and writes it when destroyed. Use through PLUGIN_LOG,
// which skips building the text when the logger would drop it.
class LogLine {
  public:
    LogLine(int logger, int severity, std::source_location where)
        : logger_(logger), severity_(severity), where_(where) {}
    ~LogLine() {
        try {
            Log(logger_, severity_, stream_.str(), where_);
        } catch (...) {
            // Out of memory while forming the text: the record is lost, the caller goes on.
        }
    }
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    std::ostringstream& stream() { return stream_; }

  private:
    int logger_;
    int severity_;
    std::source_location where_;
    std::ostringstream stream_;
};

}  // namespace api

// PLUGIN_LOG(api::kMainLogger, logcore::kError) << "text " << value;
#define PLUGIN_LOG(logger, severity)                \
    if (!::api::LogEnabled((logger), (severity))) { \
    } else                                          \
        ::api::LogLine((logger), (severity), std::source_location::current()).stream()
