/*
 * Takes log records on the calling thread into a ring of limited capacity and replays them into
 * the main logger from a flush thread. LogBufferedFormat writes to the buffered logger, whose
 * single appender is the ring shared by the process; FlushOnce drains that ring and then reports
 * the drops not yet reported. The buffered logger has to be set up before a record can reach the
 * ring, which StartLogFlushThread does before it starts its thread. Stopping the thread lets it
 * drain the ring once more.
 */
#include "audioservice/buffered_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "audioservice/service_log.h"
#include "logcore/logger.h"

namespace audioservice {

namespace {

struct BufferedLog {
    logcore::AsyncAppender appender{kBufferedLogTexts};
    std::mutex setupMutex;
    // The drops already reported, for the process, whichever flush thread reported them.
    std::mutex reportMutex;
    std::uint64_t reportedDrops = 0;
};

BufferedLog& bufferedLog() {
    // Never destroyed: the buffered logger, which outlives every static, holds its appender.
    static BufferedLog* const log = new BufferedLog();
    return *log;
}

}  // namespace

void SetupBufferedLogger() {
    auto& log = bufferedLog();
    std::lock_guard lock(log.setupMutex);
    if (log.appender.isSetUp()) return;
    const logcore::Logger* main = logcore::getLogger(kMainLogger);
    logcore::Logger& buffered = logcore::createLogger(
        kBufferedLogger, main ? main->maxSeverity() : logcore::kNone, logcore::NoneRecords::kWritten);
    log.appender.setup();
    // The deleter does nothing because the appender is a member of the BufferedLog object; an
    // ordinary shared pointer would try to delete it.
    buffered.setAppenders({std::shared_ptr<logcore::IAppender>(&log.appender, [](logcore::IAppender*) {})});
}

std::size_t FlushLogRing() {
    const logcore::Logger* main = logcore::getLogger(kMainLogger);
    if (main == nullptr) return 0;
    return bufferedLog().appender.flush(*main);
}

std::uint64_t DroppedLogRecords() noexcept {
    return bufferedLog().appender.dropped();
}

LogFlushThread::~LogFlushThread() {
    StopLogFlushThread(*this);
}

std::size_t LogFlushThread::FlushOnce() {
    const std::size_t replayed = FlushLogRing();
    auto& log = bufferedLog();
    std::lock_guard lock(log.reportMutex);
    const std::uint64_t dropped = log.appender.dropped();
    if (dropped == log.reportedDrops) return replayed;
    const auto now = clock_->steadyNow();
    if (lastReport_ && now - *lastReport_ < kDropReportInterval) return replayed;
    try {
        Log(kMainLogger, logcore::kWarn,
            std::to_string(dropped - log.reportedDrops) + " log records dropped: the log ring was full");
    } catch (...) {
        return replayed;  // reported at the next pass
    }
    // Moved forward only once the warning is written: with 5 drops reported and 12 in all it says
    // 7, and if that one throws, a later pass with 15 in all says 10.
    log.reportedDrops = dropped;
    lastReport_ = now;
    return replayed;
}

void LogFlushThread::LogFlushLoop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Released during the flush, so that a stop request need not wait for it; a stop set in
        // that gap is caught by the wait's predicate, which is tested before sleeping.
        lock.unlock();
        FlushOnce();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
    }
    lock.unlock();
    FlushOnce();
}

void StartLogFlushThread(LogFlushThread& flusher, std::int64_t periodMs) {
    if (flusher.Running()) return;
    {
        std::lock_guard lock(flusher.mutex_);
        flusher.periodMs_ = periodMs;
        // Cleared before the thread starts, or a flusher that was stopped once would leave its
        // loop at once.
        flusher.stop_ = false;
    }
    SetupBufferedLogger();
    flusher.thread_ = std::thread([&flusher] { flusher.LogFlushLoop(); });
}

void StopLogFlushThread(LogFlushThread& flusher) {
    {
        std::lock_guard lock(flusher.mutex_);
        flusher.stop_ = true;
    }
    flusher.wake_.notify_all();
    if (flusher.thread_.joinable()) flusher.thread_.join();
}

void LogBufferedFormat(int severity, std::source_location where, const char* format, ...) {
    const logcore::Logger* logger = logcore::getLogger(kBufferedLogger);
    if (logger == nullptr || !logger->checkSeverity(severity)) return;
    // A few bytes over the ring's capacity, so that the ring cuts a long message on a character
    // boundary rather than the formatter in the middle of one.
    thread_local char buffer[kBufferedLogTexts.message + 4];
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the length of the whole text even when it was cut, so the length is
    // limited to what the buffer holds without its terminating null.
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof buffer - 1);
    logger->write(MakeLogRecord(severity, {buffer, size}, where));
}

}  // namespace audioservice
