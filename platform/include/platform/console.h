#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

namespace platform {

// Console text attributes: the Windows attribute word, with its meaning on both systems.
using ConsoleAttributes = std::uint16_t;

namespace console_attribute {
inline constexpr ConsoleAttributes kForegroundBlue = 0x0001;
inline constexpr ConsoleAttributes kForegroundGreen = 0x0002;
inline constexpr ConsoleAttributes kForegroundRed = 0x0004;
inline constexpr ConsoleAttributes kForegroundIntensity = 0x0008;
inline constexpr ConsoleAttributes kBackgroundBlue = 0x0010;
inline constexpr ConsoleAttributes kBackgroundGreen = 0x0020;
inline constexpr ConsoleAttributes kBackgroundRed = 0x0040;
inline constexpr ConsoleAttributes kBackgroundIntensity = 0x0080;
inline constexpr ConsoleAttributes kForegroundMask = 0x000F;
inline constexpr ConsoleAttributes kBackgroundMask = 0x00F0;
}  // namespace console_attribute

// How text reaches a stream that is not a console: Windows converts it to UTF-8 or to the system's
// ANSI code page; on Linux both are UTF-8.
enum class NarrowEncoding {
    kUtf8,
    kAnsiCodePage,
};

// One output stream of the process seen as a Windows console. Whether it is a console is decided
// once, when it is opened. [any-thread] the members may be called from several threads, but a
// caller that wants an attribute change, its text and the restore to stay together serialises them
// (writeWithAttributes does not lock).
class IConsole {
  public:
    virtual ~IConsole() = default;

    // True when the stream was a console when it was opened (Linux: a terminal). Only then do
    // attributes take effect.
    virtual bool isConsole() const noexcept = 0;

    // The attributes in effect when it was opened; 0 when it is not a console. A Linux terminal
    // cannot be asked: it reads as light grey on black (0x07), and each half equal to the saved
    // one maps to the terminal's own default colour.
    virtual ConsoleAttributes savedAttributes() const noexcept = 0;

    // Sets the attributes of the text written next. Not a console: does nothing and returns false
    // (no escape sequence reaches a pipe or a file). Linux: written as an escape sequence (SGR);
    // bits above 0xFF are ignored.
    virtual bool setAttributes(ConsoleAttributes attributes) noexcept = 0;

    // Writes UTF-8 text. A console takes it as wide text (Windows WriteConsoleW); any other stream
    // gets the narrow text in the console's encoding, flushed at once. False when the write failed.
    virtual bool write(std::string_view utf8) noexcept = 0;
};

// Sets `attributes`, writes the text and sets the saved attributes again; on a stream that is not a
// console only writes. Returns whether the text was written.
inline bool writeWithAttributes(IConsole& console, ConsoleAttributes attributes,
                                std::string_view utf8) noexcept {
    if (!console.isConsole()) return console.write(utf8);
    console.setAttributes(attributes);
    const bool written = console.write(utf8);
    console.setAttributes(console.savedAttributes());
    return written;
}

// The console over a C stream of the process (stderr, stdout, or a test's pipe or file). The
// stream must outlive the console; writes go through the stream (so they keep their order with
// the process's other writes to it) and flush it.
std::unique_ptr<IConsole> openConsole(std::FILE* stream, NarrowEncoding encoding = NarrowEncoding::kUtf8);

// The console's control events, with Windows' numbers (CTRL_C_EVENT and the others).
enum class ConsoleControl : std::uint32_t {
    kInterrupt = 0,  // Ctrl+C; Linux SIGINT
    kBreak = 1,      // Ctrl+Break; Linux SIGQUIT
    kClose = 2,      // the console closes; Linux SIGHUP
    kLogoff = 5,     // the user logs off; no Linux signal (raiseConsoleControl stands in)
    kShutdown = 6,   // the system shuts down; Linux SIGTERM
};

// Returns true when it handled the event. False (or no handler) lets the system's default run:
// the process ends (Linux: as the signal's own default action).
using ConsoleControlHandler = std::function<bool(ConsoleControl)>;

// Makes the console's control events reach the control thread alone. Linux: blocks SIGINT,
// SIGQUIT, SIGHUP and SIGTERM in the calling thread, which every thread started from it later
// inherits, and starts the one thread that takes them (no code runs inside a signal handler).
// Call it first in main, before any other thread starts: a thread started earlier still
// receives the signals with their default action. Windows: installs the process's routine with
// SetConsoleCtrlHandler (the system runs it on a thread of its own). Later calls do nothing.
void startConsoleControl();

// Sets the handler (null removes it); startConsoleControl runs first if it has not. The handler
// runs on the control thread (Linux: one event at a time; Windows: a thread per event, as the
// system makes them). A replaced handler's call in progress finishes; this does not wait for it.
void setConsoleControlHandler(ConsoleControlHandler handler);

// Hands `control` to the control thread as the system would, and returns at once. For tests (and
// the one event Linux has no signal for).
void raiseConsoleControl(ConsoleControl control);

}  // namespace platform
