/*
 * Builds the text of a log record, either as a full line with time, severity and message or as the
 * bare message, with the calling thread's log name put in by a shared helper.
 */
#include "plog/formatters.h"

#include <cstdio>

#include "plog/severity.h"
#include "plog/thread_log_name.h"

namespace plog {

namespace {

void appendThreadName(std::string& line) {
    const std::string& name = ThreadLogName();
    if (name.empty()) return;
    line += '[';
    line += name;
    line += "] ";
}

}  // namespace

std::string TxtFormatter::format(const logcore::Record& record) const {
    // The clock takes one count of microseconds: 2 s and 5 µs become 2000005.
    const platform::CalendarTime local =
        clock_->localCalendarOf(record.time.seconds * 1000000 + record.time.microseconds);
    char stamp[48];
    const int n =
        std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d.%03d ", local.year, local.month,
                      local.day, local.hour, local.minute, local.second, local.millisecond);
    std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string_view name = severityName(record.severity);
    line += name;
    // "INFO" gets one blank and "FATAL" none; the test keeps the unsigned subtraction from
    // wrapping for a name longer than 5.
    line.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
    line += ' ';
    if (program_ == Program::kService && !record.message.starts_with('[')) appendThreadName(line);
    line += record.message;
    line += '\n';
    return line;
}

std::string MessageOnlyFormatter::format(const logcore::Record& record) const {
    std::string text;
    appendThreadName(text);
    text += record.message;
    text += '\n';
    return text;
}

}  // namespace plog
