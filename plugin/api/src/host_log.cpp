#include "api/host_log.h"

#include <cstring>
#include <new>

namespace api {

// One record in the ring. The writer owns a cell between its successful compare-and-swap and
// the release store of the sequence number, the reader likewise; strings keep their capacity
// from set-up so that short records cost no allocation on the audio thread.
struct alignas(64) AsyncAppender::Cell {
    std::atomic<std::uint64_t> sequence{0};
    logcore::Timestamp time;
    int severity = logcore::kNone;
    std::uint32_t threadId = 0;
    std::int64_t line = 0;
    const char* file = nullptr; // static text, not copied
    std::size_t fileSize = 0;
    std::string function;
    std::string message;
    char instanceName[kInstanceNameSize] = {};
};

AsyncAppender::AsyncAppender() = default;
AsyncAppender::~AsyncAppender() = default;

void AsyncAppender::Setup() {
    if (IsSetUp()) return;
    cells_ = std::make_unique<Cell[]>(kCapacity);
    for (std::uint64_t i = 0; i < kCapacity; ++i) {
        cells_[i].function.reserve(kReservedFunction);
        cells_[i].message.reserve(kReservedMessage);
        cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    enqueue_.store(0);
    dequeue_.store(0);
    setUp_.store(true, std::memory_order_release);
}

void AsyncAppender::write(const logcore::Record& record) {
    if (!IsSetUp()) return;
    std::uint64_t position = enqueue_.load();
    for (;;) {
        Cell& cell = cells_[position & (kCapacity - 1)];
        const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::int64_t>(sequence - position);
        if (difference == 0) {
            if (enqueue_.compare_exchange_weak(position, position + 1)) {
                cell.time = record.time;
                cell.severity = record.severity;
                cell.threadId = record.threadId;
                cell.line = record.line;
                cell.file = record.file.data();
                cell.fileSize = record.file.size();
                try {
                    cell.function.assign(record.function);
                    cell.message.assign(record.message);
                } catch (...) {
                    // Out of memory for an oversized text: the cell still carries what fitted.
                }
                SaveThreadInstanceName(cell.instanceName);
                cell.sequence.store(position + 1, std::memory_order_release);
                return;
            }
        } else if (difference < 0) {
            return; // full: the record is dropped, the writer never waits
        } else {
            position = enqueue_.load();
        }
    }
}

void AsyncAppender::Flush(const logcore::Logger& target) {
    if (!IsSetUp()) return;
    std::string function;
    std::string message;
    char instanceName[kInstanceNameSize];
    std::uint64_t position = dequeue_.load();
    for (;;) {
        Cell& cell = cells_[position & (kCapacity - 1)];
        const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::int64_t>(sequence - (position + 1));
        if (difference == 0) {
            if (dequeue_.compare_exchange_weak(position, position + 1)) {
                logcore::Record record;
                record.time = cell.time;
                record.severity = cell.severity;
                record.threadId = cell.threadId;
                record.line = cell.line;
                record.file = cell.file ? std::string_view(cell.file, cell.fileSize) : std::string_view();
                // Copied out (the flushing thread may allocate) so that the cell keeps the
                // capacity reserved for the audio thread.
                try {
                    function.assign(cell.function);
                    message.assign(cell.message);
                } catch (...) {
                    function.clear(); // the cell must be released whatever happens
                    message.clear();
                }
                std::memcpy(instanceName, cell.instanceName, kInstanceNameSize);
                cell.function.clear();
                cell.message.clear();
                cell.sequence.store(position + kCapacity, std::memory_order_release);
                record.function = function;
                record.message = message;
                {
                    ScopedInstanceName writer(instanceName);
                    target.write(record);
                }
                position = dequeue_.load();
            }
        } else if (difference < 0) {
            return; // empty
        } else {
            position = dequeue_.load();
        }
    }
}

void CHostLogAppender::write(const logcore::Record& record) {
    try {
        std::lock_guard<std::mutex> guard(mutex_);
        if (callback_ == nullptr) return;
        const std::string_view context = ThreadInstanceName();
        const std::string_view message = record.message;
        const bool prefixed = message.size() >= context.size() && message.compare(0, context.size(), context) == 0;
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
AsyncAppender g_ring;

template <class T>
std::shared_ptr<logcore::IAppender> Unowned(T& object) {
    return std::shared_ptr<logcore::IAppender>(&object, [](logcore::IAppender*) {});
}

} // namespace

CHostLogAppender& HostLogAppender() { return g_hostAppender; }
AsyncAppender& LogRing() { return g_ring; }

int RememberedLogSeverity() noexcept { return g_rememberedSeverity.load(); }

void SetLogSeverity(std::int32_t severity) noexcept {
    g_rememberedSeverity.store(severity);
    if (logcore::Logger* main = logcore::getLogger(kMainLogger)) main->setMaxSeverity(severity);
    if (logcore::Logger* audio = logcore::getLogger(kAudioLogger)) audio->setMaxSeverity(severity);
}

void SetupLogRing() {
    std::lock_guard<std::mutex> guard(g_ringSetupMutex);
    if (g_ring.IsSetUp()) return;
    const logcore::Logger* main = logcore::getLogger(kMainLogger);
    logcore::Logger& audio = logcore::createLogger(kAudioLogger, main ? main->maxSeverity() : 0);
    audio.setAppenders({Unowned(g_ring)});
    g_ring.Setup();
}

void SetLoggerCallbackBody(QuiralHostLogCallback callback) {
    const int severity = g_rememberedSeverity.load();
    g_hostAppender.ReplaceCallback(callback, [&] {
        if (callback == nullptr) return; // the host appender drops records from now on
        logcore::Logger& main = logcore::createLogger(kMainLogger, severity);
        main.setAppenders({Unowned(g_hostAppender)});
        if (!g_ring.IsSetUp()) SetupLogRing();
    });
}

void SetupHostLogging() {
    bool created = false;
    logcore::Logger& main = logcore::createLogger(kMainLogger, g_rememberedSeverity.load(), &created);
    if (created) main.setAppenders({Unowned(g_hostAppender)});
    if (!g_ring.IsSetUp()) SetupLogRing();
}

void FlushLogRing() {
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

} // namespace api
