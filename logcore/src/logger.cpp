#include "logcore/logger.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/threads.h"

namespace logcore {

Timestamp timestampNow() noexcept {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Timestamp t;
    t.seconds = micros / 1000000;
    t.microseconds = static_cast<std::int32_t>(micros % 1000000);
    if (t.microseconds < 0) {
        t.microseconds += 1000000;
        t.seconds -= 1;
    }
    return t;
}

std::uint32_t currentThreadId() noexcept {
    return platform::currentThreadId();
}

namespace {

// Depth of Logger::write calls on this thread, so that a replacement made from inside an appender
// does not wait for its own write.
thread_local int t_writeDepth = 0;

}  // namespace

// Registers the calling thread as a writer of the current epoch for its lifetime.
class Logger::ReadGuard {
  public:
    explicit ReadGuard(const Logger& logger) : counter_(logger.writers_[logger.epoch_.load() & 1u]) {
        counter_.fetch_add(1);
        ++t_writeDepth;
    }
    ~ReadGuard() {
        --t_writeDepth;
        counter_.fetch_sub(1);
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

  private:
    std::atomic<int>& counter_;
};

Logger::Logger(int instance, int maxSeverity, NoneRecords none)
    : instance_(instance), none_(none), maxSeverity_(maxSeverity), list_(new AppenderList()) {}

Logger::~Logger() {
    delete list_.load();
}

bool Logger::write(const Record& record) const {
    if (!checkSeverity(record.severity)) {
        return false;
    }
    ReadGuard guard(*this);
    // Sequentially consistent: a list loaded after the epoch was read is either the one a
    // replacement waits for or the replacement's new one.
    const AppenderList* list = list_.load();
    Record own = record;
    own.instance = instance_;
    for (const auto& appender : *list) {
        appender->write(own);
    }
    return true;
}

bool Logger::write(int severity, std::string_view file, std::int64_t line, std::string_view function,
                   std::string_view message) const {
    if (!checkSeverity(severity)) {
        return false;
    }
    Record record;
    record.time = timestampNow();
    record.severity = severity;
    record.threadId = currentThreadId();
    record.line = line;
    record.file = file;
    record.function = function;
    record.message = message;
    return write(record);
}

void Logger::replace(std::unique_lock<std::mutex>& lock, AppenderList* next) {
    std::unique_ptr<const AppenderList> old(list_.exchange(next));
    if (t_writeDepth > 0) {
        // This thread is inside a write that may hold the old list: keep it.
        retired_.push_back(std::move(old));
        return;
    }
    // Wait without the list lock, so that an appender that replaces a list from inside its write
    // on another thread is not stuck behind this wait.
    lock.unlock();
    // Every write that may hold `old` registered before the exchange above, in the counter of the
    // epoch it read then, which may be stale by any number of flips. Two flips, each waiting for
    // the counter it leaves, wait for both counters once; new writes meanwhile register in the
    // other counter, so each wait ends. Grace periods run one at a time: interleaved flips of two
    // replacements could each skip the counter the other's writers are in.
    std::lock_guard grace(graceMutex_);
    for (int flip = 0; flip < 2; ++flip) {
        const unsigned left = epoch_.fetch_add(1) & 1u;
        while (writers_[left].load() != 0) {
            std::this_thread::yield();
        }
    }
    // `old` and its appenders are released here, outside every write.
}

void Logger::addAppender(std::shared_ptr<IAppender> appender) {
    if (!appender) {
        return;
    }
    std::unique_lock lock(replaceMutex_);
    auto next = std::make_unique<AppenderList>(*list_.load());
    next->push_back(std::move(appender));
    replace(lock, next.release());
}

void Logger::setAppenders(AppenderList appenders) {
    std::erase(appenders, nullptr);
    auto next = std::make_unique<AppenderList>(std::move(appenders));
    std::unique_lock lock(replaceMutex_);
    replace(lock, next.release());
}

AppenderList Logger::appenders() const {
    ReadGuard guard(*this);
    return *list_.load();
}

namespace {

struct Registry {
    std::array<std::atomic<Logger*>, kMaxLoggerInstances> loggers{};
    std::mutex createMutex;
};

Registry& registry() {
    // Never destroyed: loggers stay usable from other static destructors.
    static Registry* const r = new Registry();
    return *r;
}

}  // namespace

Logger& createLogger(int instance, int maxSeverity, bool* created) {
    return createLogger(instance, maxSeverity, NoneRecords::kDropped, created);
}

Logger& createLogger(int instance, int maxSeverity, NoneRecords none, bool* created) {
    if (instance < 0 || instance >= kMaxLoggerInstances) {
        throw std::out_of_range("logger instance " + std::to_string(instance) + " out of range");
    }
    auto& r = registry();
    std::lock_guard lock(r.createMutex);
    auto& slot = r.loggers[static_cast<std::size_t>(instance)];
    if (Logger* existing = slot.load(std::memory_order_acquire)) {
        if (created) {
            *created = false;
        }
        return *existing;
    }
    auto* logger = new Logger(instance, maxSeverity, none);
    slot.store(logger, std::memory_order_release);
    if (created) {
        *created = true;
    }
    return *logger;
}

Logger* getLogger(int instance) noexcept {
    if (instance < 0 || instance >= kMaxLoggerInstances) {
        return nullptr;
    }
    return registry().loggers[static_cast<std::size_t>(instance)].load(std::memory_order_acquire);
}

bool log(int instance, int severity, std::string_view file, std::int64_t line, std::string_view function,
         std::string_view message) {
    const Logger* logger = getLogger(instance);
    return logger != nullptr && logger->write(severity, file, line, function, message);
}

}  // namespace logcore
