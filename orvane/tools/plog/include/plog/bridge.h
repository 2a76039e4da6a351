#pragma once

#include <stddef.h>

// The C bridge under the manager's front end: one process-wide main logger (logcore instance 0,
// which writes severity-0 records) whose appenders are the console sink, a colour console on
// standard error made when the program starts. No exception leaves these.

#ifdef __cplusplus
extern "C" {
#endif

// [start-up thread] Makes the main logger with this maximum unless it exists (a second call keeps
// the first maximum), then appends the console sink to its appenders (again on a second call).
void plog_init_console(int severity);

// [any-thread] Writes one record: dropped for DEBUG (10), with no main logger, or above its
// maximum. `text` is UTF-8 of `length` bytes, borrowed for the call; the message ends at its first
// NUL byte. Invalid UTF-8 prints as U+FFFD.
void plog_any(int severity, const char* text, size_t length);

// [any-thread] The main logger's maximum, or 0 before it exists.
int plog_getseverity(void);

#ifdef __cplusplus
}
#endif
