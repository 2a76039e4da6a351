#pragma once

#include <cstdint>
#include <string_view>

namespace logcore {

// The system's severity scale. Smaller is more severe; a logger writes a record when its
// severity is at most the logger's maximum, and never writes a kNone record. Severities travel
// as plain int (callers hand over values from outside, which may lie off the scale).
enum Severity : int {
    kNone = 0,
    kFatal = 1,
    kError = 2,
    kWarn = 3,
    kInfo = 4,
    kVerb = 5,
    kVerb2 = 6,
    kVerb3 = 7,
    kVerb4 = 8,
    kVerb5 = 9,
    kDebug = 10,
};

// Wall-clock time of a record: UTC seconds since 1970-01-01 and the microseconds within that second.
struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;  // 0..999999

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Current wall-clock time, read from the system clock.
Timestamp timestampNow() noexcept;

// Operating-system id of the calling thread (the kernel's thread id, not std::thread::id).
std::uint32_t currentThreadId() noexcept;

// One log record. It is a view: file, function and message are not owned and stay valid only
// for the duration of the IAppender::write call that receives the record. An appender that keeps
// a record beyond that call copies the texts. Texts are UTF-8; file and function may be empty.
struct Record {
    Timestamp time;
    int severity = kNone;
    std::uint32_t threadId = 0;
    std::int64_t line = 0;
    std::string_view file;
    std::string_view function;
    std::string_view message;
    int instance = 0;  // number of the logger the record was written to (set by Logger::write)
};

}  // namespace logcore
