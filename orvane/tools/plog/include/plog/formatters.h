#pragma once

#include <string>

#include "logcore/record.h"
#include "platform/clock.h"

namespace plog {

// The two programs whose lines differ: the service prefixes the thread's log name and uses its own
// colours.
enum class Program {
    kManager,
    kService,
};

// One text line of a record: local "YYYY-MM-DD hh:mm:ss.mmm ", the severity name padded to 5
// columns and a space, (service only) "[name] " for a named formatting thread unless the
// message begins with "[", the message and "\n". The milliseconds are the record's microseconds
// divided by 1000, truncated. [any-thread]
class TxtFormatter {
  public:
    // `clock` converts the record's time to local calendar time; it must outlive the formatter.
    explicit TxtFormatter(Program program, const platform::IClock& clock = platform::systemClock()) noexcept
        : program_(program), clock_(&clock) {}

    std::string format(const logcore::Record& record) const;

  private:
    Program program_;
    const platform::IClock* clock_;
};

// The service's event-log text: "[name] " when the formatting thread has a log name (even when the
// message begins with "["), the message and "\n". [any-thread]
class MessageOnlyFormatter {
  public:
    std::string format(const logcore::Record& record) const;
};

}  // namespace plog
