/*
 * Formats printf-style messages and passes them to the C bridge. The variadic functions only
 * collect their arguments; vlevel filters, formats and hands over the finished text.
 */
#include "plog/plog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plog/bridge.h"

namespace plog {

namespace {

void vlevel(Severity severity, const char* format, va_list arguments) {
    if (severity > plog_getseverity() || format == nullptr) return;
    char small[512];
    va_list again;
    // The first vsnprintf uses up `arguments`, so a second pass for a long text needs this copy,
    // and each path below must end it.
    va_copy(again, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    // The length excludes the NUL, so 511 characters still fit in the 512 bytes, while 512 take
    // the heap path.
    if (static_cast<std::size_t>(length) < sizeof small) {
        va_end(again);
        plog_any(severity, small, static_cast<std::size_t>(length));
        return;
    }
    try {
        // One extra byte holds the NUL that vsnprintf writes; it is not counted in the length
        // passed on.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        plog_any(severity, text.data(), static_cast<std::size_t>(length));
    } catch (...) {
        // No memory for a long line: it is lost, as a failing console write would be.
    }
    va_end(again);
}

}  // namespace

void Init(Severity maxSeverity) {
    plog_init_console(maxSeverity);
}

void Level(Severity severity, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vlevel(severity, format, arguments);
    va_end(arguments);
}

void Fatal(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vlevel(logcore::kFatal, format, arguments);
    va_end(arguments);
    std::_Exit(1);
}

void Verbose(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vlevel(logcore::kVerb, format, arguments);
    va_end(arguments);
}

void Verbose5(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vlevel(logcore::kVerb5, format, arguments);
    va_end(arguments);
}

}  // namespace plog
