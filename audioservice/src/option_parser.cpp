/*
 * Parses a command line of short and long options, one result for each call of Next: an option's
 * letter, kError after a printed complaint, or kEnd. The element being read is held in index_, and
 * position_ is the place inside a group of short options, with 0 meaning no group is open. An
 * option's value is left in argument_ until the next call clears it.
 */
#include "audioservice/option_parser.h"

#include <optional>

#include "audioservice/text.h"

namespace audioservice {

COptionParser::COptionParser(std::span<const std::u16string> arguments, std::u16string_view shortOptions,
                             std::span<const LongOption> longOptions, std::string_view programName,
                             std::ostream& errors, bool stopAtNonOption)
    : arguments_(arguments),
      shortOptions_(shortOptions),
      longOptions_(longOptions),
      programName_(programName),
      errors_(errors),
      stopAtNonOption_(stopAtNonOption) {}

void COptionParser::Complain(std::string_view message, std::u16string_view subject) {
    errors_ << programName_ << ": " << message << ToUtf8(subject) << '\n';
    errors_.flush();
}

int COptionParser::Next() {
    argument_.clear();
    if (position_ != 0) return NextShort();
    while (index_ < arguments_.size()) {
        const std::u16string& element = arguments_[index_];
        // A lone "-" is too short to be an option and counts as an operand.
        if (element.size() < 2 || element[0] != u'-') {
            if (stopAtNonOption_) return kEnd;
            ++index_;  // the program uses no operands: passed over
            continue;
        }
        if (element == u"--") {
            ++index_;
            return kEnd;
        }
        if (element[1] == u'-') {
            ++index_;
            return NextLong(std::u16string_view(element).substr(2));
        }
        position_ = 1;
        return NextShort();
    }
    return kEnd;
}

// Reads one letter of a group. With "ab:" as the short options, "-ab5" gives a on the first call,
// then b with the argument "5"; "-ab 5" gives the same, taking the next element.
int COptionParser::NextShort() {
    const std::u16string& element = arguments_[index_];
    const char16_t letter = element[position_++];
    const bool groupEnds = position_ >= element.size();
    const auto finishGroup = [this] {
        position_ = 0;
        ++index_;
    };
    // A colon only marks options with an argument in shortOptions_, so it is never accepted as a
    // letter.
    const std::size_t at = letter == u':' ? std::u16string_view::npos : shortOptions_.find(letter);
    if (at == std::u16string_view::npos) {
        // A bad letter inside a group skips only itself: after "-xa" fails on x, the next call
        // still reads a.
        if (groupEnds) finishGroup();
        Complain("unknown option -- ", std::u16string_view(&letter, 1));
        return kError;
    }
    const bool takesArgument = at + 1 < shortOptions_.size() && shortOptions_[at + 1] == u':';
    if (!takesArgument) {
        if (groupEnds) finishGroup();
        return letter;
    }
    if (!groupEnds) {
        argument_ = element.substr(position_);
        finishGroup();
        return letter;
    }
    finishGroup();
    if (index_ >= arguments_.size()) {
        Complain("option requires an argument -- ", std::u16string_view(&letter, 1));
        return kError;
    }
    // The next element is taken as it is, even if it starts with a dash.
    argument_ = arguments_[index_++];
    return letter;
}

// Accepts a full name or a prefix that fits one choice. With "verbose" and "version" defined,
// "--vers" selects version, while "--ver" is ambiguous unless both share the letter and the
// argument rule. Next has already moved index_ past this element, so a separate value is read at
// index_.
int COptionParser::NextLong(std::u16string_view text) {
    const std::size_t equals = text.find(u'=');
    const std::u16string_view name = text.substr(0, equals);
    std::optional<std::size_t> match;
    bool ambiguous = false;
    for (std::size_t i = 0; i < longOptions_.size(); ++i) {
        const LongOption& option = longOptions_[i];
        if (option.name == name) {
            match = i;
            // An exact name wins over longer names sharing its start, so an ambiguity found
            // earlier is dropped.
            ambiguous = false;
            break;
        }
        if (!option.name.starts_with(name)) continue;
        if (!match) {
            match = i;
        } else {
            const LongOption& first = longOptions_[*match];
            // Two names that would act alike are one choice.
            if (first.takesArgument != option.takesArgument || first.letter != option.letter)
                ambiguous = true;
        }
    }
    if (ambiguous) {
        Complain("ambiguous option -- ", name);
        return kError;
    }
    if (!match) {
        Complain("unknown option -- ", text);
        return kError;
    }
    const LongOption& option = longOptions_[*match];
    if (equals != std::u16string_view::npos) {
        if (!option.takesArgument) {
            Complain("option doesn't take an argument -- ", name);
            return kError;
        }
        // "--name=" passes here with an empty argument; the next element is not consumed.
        argument_ = text.substr(equals + 1);
        return option.letter;
    }
    if (option.takesArgument) {
        if (index_ >= arguments_.size()) {
            Complain("option requires an argument -- ", text);
            return kError;
        }
        argument_ = arguments_[index_++];
    }
    return option.letter;
}

}  // namespace audioservice
