#pragma once
// The host's log callback: collects every record the plug-in hands over. The callback takes no
// user data, so there is one process-wide sink. [any-thread] every member locks one mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/plugin_abi.h"

namespace host {

struct LogRecord {
    std::int32_t severity = 0;
    std::string text;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class LogSink {
  public:
    static LogSink& Instance();
    // The function to hand to SetLoggerCallback.
    static void Callback(std::int32_t severity, const char* text);

    std::vector<LogRecord> Records() const;
    void Clear();
    // Waits until `done` holds for the records (tested at every arrival) or the timeout passes;
    // answers whether it holds.
    bool WaitFor(const std::function<bool(const std::vector<LogRecord>&)>& done,
                 std::chrono::milliseconds timeout);

  private:
    void Add(std::int32_t severity, const char* text);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<LogRecord> records_;
};

}  // namespace host
