/*
 * Carries log records to the host's callback. The main logger writes straight to the host
 * appender, while the audio logger writes into a ring that FlushLogRing later replays into the
 * main logger. The instance name of the writing thread is saved with each ring record and restored
 * during replay, so the host appender can prefix the line correctly. Severity is remembered apart
 * from the loggers, which may not exist yet when it is set.
 */
#include "api/host_log.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace api {

namespace {

// The instance-name context travels with each record, so that a replayed line names the instance
// its writer worked for, not the flushing thread's.
class InstanceNameContext final : public logcore::IWriterContext {
  public:
    std::size_t size() const noexcept override { return kInstanceNameSize; }

    void save(std::span<char> out) const noexcept override {
        const std::string_view name = ThreadInstanceName();
        // Leaves room for the terminator that replay depends on, since it reads the saved name as
        // a C string; longer names are cut.
        const std::size_t n = std::min(name.size(), kInstanceNameSize - 1);
        std::memcpy(out.data(), name.data(), n);
        out[n] = '\0';
    }

    void replay(std::span<const char> saved, const logcore::Logger& target,
                const logcore::Record& record) const override {
        ScopedInstanceName writer(saved.data());
        target.write(record);
    }
};

const InstanceNameContext g_instanceNameContext;

}  // namespace

AsyncAppender::AsyncAppender()
    : ring_({kReservedFunction, kReservedMessage, logcore::LogRingTexts::Longer::kWhole},
            &g_instanceNameContext) {}
AsyncAppender::~AsyncAppender() = default;

void CHostLogAppender::write(const logcore::Record& record) {
    try {
        // Held through the callback because text_ is shared and its buffer must stay unchanged
        // until the callback returns. The callback must not log back into this appender on the
        // same thread, as the mutex is not recursive.
        std::lock_guard<std::mutex> guard(mutex_);
        if (callback_ == nullptr) return;
        const std::string_view context = ThreadInstanceName();
        const std::string_view message = record.message;
        // Avoids a doubled name: with context "A: ", the message "x" becomes "A: x", while "A: x"
        // stays as it is.
        const bool prefixed =
            message.size() >= context.size() && message.compare(0, context.size(), context) == 0;
        text_.clear();
        if (!context.empty() && !prefixed) text_.append(context);
        text_.append(message);
        callback_(record.severity, text_.c_str());
    } catch (...) {
        // An appender never throws: a record that cannot be formed is lost.
    }
}

namespace {

std::atomic<int> g_rememberedSeverity{kInitialLogSeverity};
std::mutex g_ringSetupMutex;

// Static storage, created at library load; handed to the loggers as shared pointers that never
// delete them.
CHostLogAppender g_hostAppender;
// Takes the address of g_instanceNameContext, which is defined earlier here and so is constructed
// first.
AsyncAppender g_ring;

template <class T>
std::shared_ptr<logcore::IAppender> Unowned(T& object) {
    return std::shared_ptr<logcore::IAppender>(&object, [](logcore::IAppender*) {});
}

}  // namespace

CHostLogAppender& HostLogAppender() {
    return g_hostAppender;
}
AsyncAppender& LogRing() {
    return g_ring;
}

int RememberedLogSeverity() noexcept {
    return g_rememberedSeverity.load();
}

void SetLogSeverity(std::int32_t severity) noexcept {
    // Kept even when neither logger exists, so that loggers created later start with it.
    g_rememberedSeverity.store(severity);
    if (logcore::Logger* main = logcore::getLogger(kMainLogger)) main->setMaxSeverity(severity);
    if (logcore::Logger* audio = logcore::getLogger(kAudioLogger)) audio->setMaxSeverity(severity);
}

void SetupLogRing() {
    std::lock_guard<std::mutex> guard(g_ringSetupMutex);
    // Tested again under the lock, because two threads may both have passed the callers' unlocked
    // test.
    if (g_ring.IsSetUp()) return;
    const logcore::Logger* main = logcore::getLogger(kMainLogger);
    logcore::Logger& audio = logcore::createLogger(kAudioLogger, main ? main->maxSeverity() : 0);
    audio.setAppenders({Unowned(g_ring)});
    g_ring.Setup();
}

void SetLoggerCallbackBody(QuiralHostLogCallback callback) {
    const int severity = g_rememberedSeverity.load();
    g_hostAppender.ReplaceCallback(callback, [&] {
        if (callback == nullptr) return;  // the host appender drops records from now on
        logcore::Logger& main = logcore::createLogger(kMainLogger, severity);
        main.setAppenders({Unowned(g_hostAppender)});
        if (!g_ring.IsSetUp()) SetupLogRing();
    });
}

void SetupHostLogging() {
    bool created = false;
    logcore::Logger& main = logcore::createLogger(kMainLogger, g_rememberedSeverity.load(), &created);
    // An existing main logger keeps the appenders it has; only a new one is given the host
    // appender.
    if (created) main.setAppenders({Unowned(g_hostAppender)});
    if (!g_ring.IsSetUp()) SetupLogRing();
}

void FlushLogRing() {
    // Records stay in the ring until both it and the main logger exist.
    if (!g_ring.IsSetUp()) return;
    const logcore::Logger* main = logcore::getLogger(kMainLogger);
    if (main == nullptr) return;
    g_ring.Flush(*main);
}

bool LogEnabled(int logger, int severity) noexcept {
    const logcore::Logger* target = logcore::getLogger(logger);
    return target != nullptr && target->checkSeverity(severity);
}

void Log(int logger, int severity, std::string_view message, std::source_location where) {
    const logcore::Logger* target = logcore::getLogger(logger);
    if (target == nullptr) return;
    target->write(severity, where.file_name(), where.line(), where.function_name(), message);
}

}  // namespace api
