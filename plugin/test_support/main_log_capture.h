#pragma once
// Captures what the plug-in code writes to one of its loggers (the main logger, 0, unless
// named) in a test program.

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
    friend std::ostream& operator<<(std::ostream& os, const LogLine& l) {
        return os << l.severity << " " << l.text;
    }
};

class MainLogCapture final : public logcore::IAppender {
  public:
    // Logger `instance` at every severity, with this capture as its only appender.
    static std::shared_ptr<MainLogCapture> Install(int instance = 0) {
        auto capture = std::make_shared<MainLogCapture>();
        logcore::Logger& logger = logcore::createLogger(instance, logcore::kDebug);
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
    // The lines so far as "<severity> <text>", emptying the capture like Take.
    std::vector<std::string> TakeTexts() {
        std::vector<std::string> texts;
        for (const LogLine& line : Take())
            texts.push_back(std::to_string(line.severity) + " " + line.text);
        return texts;
    }

  private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace testing_support
