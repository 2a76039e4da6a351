#pragma once

#include <cstdio>

#include "plog/severity.h"

// Format checking as the C runtime's formatter reads the format (MinGW names its own archetype).
#if defined(__MINGW32__)
#define PLOG_PRINTF_FORMAT(index, first) __attribute__((format(__MINGW_PRINTF_FORMAT, index, first)))
#else
#define PLOG_PRINTF_FORMAT(index, first) __attribute__((format(printf, index, first)))
#endif

// The manager's logging front end. Everything the manager logs goes through Level, whose text is
// always a format of the caller's own: a text from elsewhere (a library's record, a path) is an
// argument ("%s"), never the format. [any-thread] after Init, which runs once on the start-up
// thread before other threads log. Logging never reports a failure.

namespace plog {

// Makes the main logger with this maximum and attaches the console sink (plog_init_console).
void Init(Severity maxSeverity);

// Formats and writes a record when `severity` is at most the maximum (read before formatting, so
// that a filtered record costs no formatting). DEBUG records are never written.
void Level(Severity severity, const char* format, ...) PLOG_PRINTF_FORMAT(2, 3);

// Level(FATAL, ...), then ends the process at once with exit code 1 (no clean-up runs), also when
// the record was not written.
[[noreturn]] void Fatal(const char* format, ...) PLOG_PRINTF_FORMAT(1, 2);

// Level(VERB, ...) and Level(VERB5, ...).
void Verbose(const char* format, ...) PLOG_PRINTF_FORMAT(1, 2);
void Verbose5(const char* format, ...) PLOG_PRINTF_FORMAT(1, 2);

}  // namespace plog
