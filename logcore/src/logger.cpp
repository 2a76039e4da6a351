#include "logcore/logger.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

namespace logcore
{

Timestamp timestampNow() noexcept
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Timestamp t;
    t.seconds = micros / 1000000;
    t.microseconds = static_cast<std::int32_t>(micros % 1000000);
    if (t.microseconds < 0)
    {
        t.microseconds += 1000000;
        t.seconds -= 1;
    }
    return t;
}

std::uint32_t currentThreadId() noexcept
{
    thread_local const auto id = static_cast<std::uint32_t>(::gettid());
    return id;
}

Logger::Logger(int instance, int maxSeverity)
    : instance_(instance), maxSeverity_(maxSeverity), list_(std::make_shared<const AppenderList>())
{
}

std::shared_ptr<const AppenderList> Logger::snapshot() const
{
    std::lock_guard lock(listMutex_);
    return list_;
}

bool Logger::write(const Record& record) const
{
    if (!checkSeverity(record.severity))
    {
        return false;
    }
    const auto list = snapshot();
    Record own = record;
    own.instance = instance_;
    for (const auto& appender : *list)
    {
        appender->write(own);
    }
    return true;
}

bool Logger::write(int severity, std::string_view file, std::int64_t line, std::string_view function,
                   std::string_view message) const
{
    if (!checkSeverity(severity))
    {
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

void Logger::addAppender(std::shared_ptr<IAppender> appender)
{
    if (!appender)
    {
        return;
    }
    std::lock_guard lock(listMutex_);
    auto next = std::make_shared<AppenderList>(*list_);
    next->push_back(std::move(appender));
    list_ = std::move(next);
}

void Logger::setAppenders(AppenderList appenders)
{
    std::erase(appenders, nullptr);
    auto next = std::make_shared<const AppenderList>(std::move(appenders));
    std::lock_guard lock(listMutex_);
    list_.swap(next);
    // `next` (the old list) is released after the lock, so an appender's destructor never runs under it.
}

AppenderList Logger::appenders() const
{
    return *snapshot();
}

namespace
{

struct Registry
{
    std::array<std::atomic<Logger*>, kMaxLoggerInstances> loggers{};
    std::mutex createMutex;
};

Registry& registry()
{
    // Never destroyed: loggers stay usable from other static destructors.
    static Registry* const r = new Registry();
    return *r;
}

}  // namespace

Logger& createLogger(int instance, int maxSeverity, bool* created)
{
    if (instance < 0 || instance >= kMaxLoggerInstances)
    {
        throw std::out_of_range("logger instance " + std::to_string(instance) + " out of range");
    }
    auto& r = registry();
    std::lock_guard lock(r.createMutex);
    auto& slot = r.loggers[static_cast<std::size_t>(instance)];
    if (Logger* existing = slot.load(std::memory_order_acquire))
    {
        if (created)
        {
            *created = false;
        }
        return *existing;
    }
    auto* logger = new Logger(instance, maxSeverity);
    slot.store(logger, std::memory_order_release);
    if (created)
    {
        *created = true;
    }
    return *logger;
}

Logger* getLogger(int instance) noexcept
{
    if (instance < 0 || instance >= kMaxLoggerInstances)
    {
        return nullptr;
    }
    return registry().loggers[static_cast<std::size_t>(instance)].load(std::memory_order_acquire);
}

bool log(int instance, int severity, std::string_view file, std::int64_t line, std::string_view function,
         std::string_view message)
{
    const Logger* logger = getLogger(instance);
    return logger != nullptr && logger->write(severity, file, line, function, message);
}

}  // namespace logcore
