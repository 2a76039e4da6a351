#pragma once
// Captures what the plug-in code writes to its main logger (logger 0) in a test program.

#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logcore/appender.h"
#include "logcore/logger.h"

namespace testing_support {

struct LogLine {
    int severity;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
    friend std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.severity << " " << l.text; }
};

class MainLogCapture final : public logcore::IAppender {
public:
    // Logger 0 at every severity, with this capture as its only appender.
    static std::shared_ptr<MainLogCapture> Install() {
        auto capture = std::make_shared<MainLogCapture>();
        logcore::Logger& logger = logcore::createLogger(0, logcore::kDebug);
        logger.setMaxSeverity(logcore::kDebug);
        logger.setAppenders({capture});
        return capture;
    }
    void write(const logcore::Record& record) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({record.severity, std::string(record.message)});
    }
    std::vector<LogLine> Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace testing_support
