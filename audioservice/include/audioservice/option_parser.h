#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

// The service program's option parser: short options (grouped or one by one, an argument in the
// same element or the next) and long options ("--name", "--name=value" or the value in the next
// element, a unique prefix of a name accepted), over wide-character arguments. Its error texts
// are the program's own. [one thread at a time] Each parser reads its own vector.

namespace audioservice {

// One long option: its name, whether it takes an argument, and the short letter it stands for.
struct LongOption {
    std::u16string_view name;
    bool takesArgument = false;
    char16_t letter = 0;
};

class COptionParser {
  public:
    // What Next() answers besides an option's letter.
    static constexpr int kEnd = -1;
    static constexpr int kError = '?';

    // Parses `arguments` from the second element on (the first is the program's or the service's
    // name). `shortOptions` lists the letters, a letter followed by ':' takes an argument.
    // `programName` (UTF-8) begins each error line on `errors`. With `stopAtNonOption` (the
    // environment's POSIXLY_CORRECT) the first element that is no option ends the parsing;
    // otherwise such elements are passed over. The views must outlive the parser.
    COptionParser(std::span<const std::u16string> arguments, std::u16string_view shortOptions,
                  std::span<const LongOption> longOptions, std::string_view programName, std::ostream& errors,
                  bool stopAtNonOption);

    // The next option's letter, kError after an error line (unknown, ambiguous, missing or unwanted
    // argument), or kEnd once the options are read ("--" ends them too).
    int Next();

    // The argument of the option Next() returned last, when it takes one.
    const std::u16string& Argument() const noexcept { return argument_; }

  private:
    int NextShort();
    int NextLong(std::u16string_view text);
    void Complain(std::string_view message, std::u16string_view subject);

    std::span<const std::u16string> arguments_;
    std::u16string_view shortOptions_;
    std::span<const LongOption> longOptions_;
    std::string programName_;
    std::ostream& errors_;
    bool stopAtNonOption_;
    std::size_t index_ = 1;     // the element being read
    std::size_t position_ = 0;  // within a group of short options; 0: at no group
    std::u16string argument_;
};

}  // namespace audioservice
