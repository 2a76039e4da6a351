#pragma once
// A host log callback for tests of the plug-in's logging: records every (severity, text) that
// reaches the host. The callback has no user data, so the capture is process-wide.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/host_log.h"

namespace api::testing {

struct Captured {
    std::int32_t severity;
    std::string text;
    friend bool operator==(const Captured&, const Captured&) = default;
    friend void PrintTo(const Captured& c, std::ostream* os) {
        *os << '{' << c.severity << ", \"" << c.text << "\"}";
    }
};

class LogCapture {
  public:
    static void Callback(std::int32_t severity, const char* text) {
        std::lock_guard<std::mutex> guard(Mutex());
        Store().push_back({severity, text});
    }
    static std::vector<Captured> Take() {
        std::lock_guard<std::mutex> guard(Mutex());
        return std::exchange(Store(), {});
    }
    // Connects the plug-in's main logger to the capture at `severity` and empties it.
    static void Connect(int severity) {
        SetLogSeverity(severity);
        SetLoggerCallbackBody(&Callback);
        Take();
    }

  private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Captured>& Store() {
        static std::vector<Captured> store;
        return store;
    }
};

}  // namespace api::testing
