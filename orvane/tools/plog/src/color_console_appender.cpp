#include "plog/color_console_appender.h"

#include <array>
#include <cstdio>

namespace plog {

namespace {

struct Colour {
    platform::ConsoleAttributes manager;
    platform::ConsoleAttributes service;
};

// Foreground bits for severities 1 to 10, put on the saved background (FATAL brings its own).
constexpr std::array<Colour, 10> kColours{{
    {0x4F, 0x4F},  // FATAL: bright white on red
    {0x0C, 0x0C},  // ERROR: bright red
    {0x06, 0x0E},  // WARN: yellow / bright yellow
    {0x0F, 0x0F},  // INFO: bright white
    {0x0B, 0x0B},  // VERB: bright cyan
    {0x0D, 0x0D},  // VERB2: bright magenta
    {0x03, 0x03},  // VERB3: cyan
    {0x05, 0x05},  // VERB4: magenta
    {0x09, 0x09},  // VERB5: bright blue
    {0x08, 0x07},  // DEBUG: dark grey / light grey
}};

}  // namespace

std::optional<platform::ConsoleAttributes> lineAttributes(Severity severity,
                                                          platform::ConsoleAttributes saved,
                                                          Program program) noexcept {
    if (severity < logcore::kFatal || severity > logcore::kDebug) return std::nullopt;
    const Colour& colour = kColours[static_cast<std::size_t>(severity - 1)];
    const platform::ConsoleAttributes own = program == Program::kManager ? colour.manager : colour.service;
    if (severity == logcore::kFatal) return own;
    return static_cast<platform::ConsoleAttributes>((saved & platform::console_attribute::kBackgroundMask) |
                                                    own);
}

ColorConsoleAppender::ColorConsoleAppender(Program program)
    : ColorConsoleAppender(
          program,
          platform::openConsole(stderr, program == Program::kService ? platform::NarrowEncoding::kAnsiCodePage
                                                                     : platform::NarrowEncoding::kUtf8)) {}

ColorConsoleAppender::ColorConsoleAppender(Program program, std::shared_ptr<platform::IConsole> console,
                                           const platform::IClock& clock)
    : program_(program), formatter_(program, clock), console_(std::move(console)) {}

void ColorConsoleAppender::write(const logcore::Record& record) {
    try {
        const std::string line = formatter_.format(record);
        std::lock_guard lock(mutex_);
        const auto attributes = console_->isConsole()
                                    ? lineAttributes(record.severity, console_->savedAttributes(), program_)
                                    : std::nullopt;
        if (attributes)
            platform::writeWithAttributes(*console_, *attributes, line);
        else
            console_->write(line);
    } catch (...) {
        // A line that cannot be made (no memory) is lost; logging never fails its caller.
    }
}

}  // namespace plog
