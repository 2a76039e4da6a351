/*
 * Pins down the service's command-line text in both directions: options are written as parameter
 * text, start arguments and parameters are joined into one command text, and such text is split
 * back into words. Options in the text end in a blank, which the splitter has to drop again. The
 * tests share no state; each walks a table of inputs and compares exact results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audioservice/text.h"
#include "audioservice/win_service.h"

namespace {

using audioservice::ToUtf8;
using audioservice::ToWide;

// Converts to UTF-8 so the tables can use plain literals and a failed comparison prints readable
// words.
std::vector<std::string> Narrow(const std::vector<std::u16string>& words) {
    std::vector<std::string> narrow;
    for (const auto& word : words)
        narrow.push_back(ToUtf8(word));
    return narrow;
}

// Outside one to five the verbose option vanishes instead of being capped: 5 gives -vvvvv, but 6
// gives nothing and 7 leaves only --event-log.
TEST(ServiceArguments, ParameterTextCountsOneToFiveVerboseOptions) {
    const struct {
        int verbose;
        bool eventLog;
        std::u16string text;
    } cases[] = {
        {0, false, u""},
        {1, false, u"-v "},
        {3, false, u"-vvv "},
        {5, false, u"-vvvvv "},
        {6, false, u""},
        {0, true, u"--event-log "},
        {2, true, u"-vv --event-log "},
        {7, true, u"--event-log "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audioservice::ServiceParameterText(c.verbose, c.eventLog), c.text)
            << c.verbose << c.eventLog;
}

// Only a space separates words; tabs and line ends are trimmed from a word's ends but stay inside
// it, so a, tab, b is one word. Words trimmed to nothing are dropped.
TEST(ServiceArguments, SplitsOnBlanksAndTrimsEveryWordsEnd) {
    const struct {
        std::u16string text;
        std::vector<std::string> words;
    } cases[] = {
        {u"QUIRAL VELDOR.NX drv -vv --event-log ", {"QUIRAL", "VELDOR.NX", "drv", "-vv", "--event-log"}},
        {u" \t\r\n-v \n\t  -e\t\r\n", {"-v", "-e"}},
        {u"a\tb c", {"a\tb", "c"}},
        {u"", {}},
        {u" \t ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(audioservice::SplitArguments(c.text)), c.words) << ToUtf8(c.text);
}

// The first start argument passes whole. Of the rest, -vD leaves just its -v and --event-log
// stays, while -a, -r, all and -K vanish. The parameters' own -v is not merged, so -v appears
// twice.
TEST(ServiceArguments, StartArgumentsCountOnlyForTheLogOptions) {
    const struct {
        std::vector<std::u16string> start;
        std::u16string parameters;
        std::u16string text;
    } cases[] = {
        {{u"QUIRAL VELDOR.NX drv"}, u"-vv --event-log ", u"QUIRAL VELDOR.NX drv -vv --event-log "},
        {{u"QUIRAL VELDOR.NX drv"}, u"-vv", u"QUIRAL VELDOR.NX drv -vv "},
        {{u"QUIRAL VELDOR.NX drv"}, u"", u"QUIRAL VELDOR.NX drv "},
        {{u"QUIRAL VELDOR.NX drv", u"-vD", u"-a", u"--event-log", u"-r", u"all", u"-K"},
         u"-v ",
         u"QUIRAL VELDOR.NX drv -v --event-log -v "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToUtf8(audioservice::ServiceCommandText(c.start, c.parameters)), ToUtf8(c.text));
}

}  // namespace
