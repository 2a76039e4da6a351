/*
 * Collects log lines from whichever thread they come on in one process-wide list and wakes waiters
 * after each. Records hands out a copy.
 */
#include "host/log_sink.h"

namespace host {

LogSink& LogSink::Instance() {
    static LogSink sink;
    return sink;
}

void LogSink::Callback(std::int32_t severity, const char* text) {
    Instance().Add(severity, text);
}

void LogSink::Add(std::int32_t severity, const char* text) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back({severity, text != nullptr ? std::string(text) : std::string()});
    }
    arrived_.notify_all();
}

std::vector<LogRecord> LogSink::Records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

void LogSink::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
}

bool LogSink::WaitFor(const std::function<bool(const std::vector<LogRecord>&)>& done,
                      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call back into the sink; false means it
    // was still unmet at the timeout.
    return arrived_.wait_for(lock, timeout, [&] { return done(records_); });
}

}  // namespace host
