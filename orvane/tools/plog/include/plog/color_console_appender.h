#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "logcore/appender.h"
#include "platform/console.h"
#include "plog/formatters.h"
#include "plog/severity.h"

namespace plog {

// The console attributes of a line of this severity on a console whose attributes were `saved`
// when the appender was made: FATAL is bright white on red, every other severity 1 to 10 its
// colour on the saved background; nothing (leave them unchanged) for any other value. The manager
// and the service differ for WARN (yellow, bright yellow) and DEBUG (dark grey, light grey).
std::optional<platform::ConsoleAttributes> lineAttributes(Severity severity,
                                                          platform::ConsoleAttributes saved,
                                                          Program program) noexcept;

// Writes each record as a TxtFormatter line to a console in its severity's colour, then sets the
// saved attributes again. On a stream that is not a console no attribute is touched and the text
// goes narrow (the manager's as UTF-8, the service's in the ANSI code page), flushed per line.
// A failing write is ignored. [any-thread] lines are formatted outside the lock and written whole,
// one at a time: the attribute change, the text and the restore of a line never interleave.
class ColorConsoleAppender final : public logcore::IAppender {
  public:
    // Over the process's standard error, tested for a console now.
    explicit ColorConsoleAppender(Program program);

    // Over a given console (tests hand a recording console); `clock` as for TxtFormatter.
    ColorConsoleAppender(Program program, std::shared_ptr<platform::IConsole> console,
                         const platform::IClock& clock = platform::systemClock());

    void write(const logcore::Record& record) override;

  private:
    Program program_;
    TxtFormatter formatter_;
    std::shared_ptr<platform::IConsole> console_;
    std::mutex mutex_;
};

}  // namespace plog
