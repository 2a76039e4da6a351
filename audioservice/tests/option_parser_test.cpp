/*
 * Runs argument lists through COptionParser with the program's own option table and checks both
 * the results and the text written to standard error. Parse turns one run into a short string, so
 * a table row can state its whole outcome, for example "r[all]v" for "-r all -v". A second test
 * pins the version and usage texts.
 */
#include "audioservice/option_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audioservice/program.h"
#include "audioservice/text.h"

namespace {

using audioservice::COptionParser;

struct Case {
    std::vector<std::string> arguments;  // after the program's name
    bool posixlyCorrect;
    std::string parsed;  // each result: its letter, "[argument]" when it has one; "?" for an error
    std::string errors;  // standard error, exactly
};

// The loop ends at kEnd, not at the first error, so "-vxv" gives "v?v" with one message for x.
std::string Parse(const Case& c, std::string& errors) {
    std::vector<std::u16string> arguments{u"VELDOR Virtual Audio Service.exe"};
    for (const auto& argument : c.arguments)
        arguments.push_back(audioservice::ToWide(argument));
    std::ostringstream err;
    // "prog" is the name expected at the front of messages; the executable name in slot 0 never
    // shows up in them.
    COptionParser parser(arguments, audioservice::kShortOptions, audioservice::ProgramLongOptions(), "prog",
                         err, c.posixlyCorrect);
    std::string parsed;
    for (int option = parser.Next(); option != COptionParser::kEnd; option = parser.Next()) {
        parsed += static_cast<char>(option);
        // An empty argument leaves just the letter, so this notation can't tell it from an option
        // without one.
        if (!parser.Argument().empty()) parsed += "[" + audioservice::ToUtf8(parser.Argument()) + "]";
    }
    errors = err.str();
    return parsed;
}

TEST(OptionParser, ReadsTheProgramsOptionsWithItsOwnTexts) {
    // Long names may be cut to a unique prefix: "--vers" gives V, but "--ver" also fits verbose
    // and is refused. Messages quote the name as typed ("reb"). An ambiguous name loses its "=1",
    // an unknown one keeps it. A required argument takes the next word even if it looks like an
    // option, so "-r -v" is "r[-v]". With posixlyCorrect the first plain word ends the parsing;
    // otherwise it is skipped.
    const std::vector<Case> cases = {
        {{"-vvv", "-a"}, false, "vvva", ""},
        {{"-vD"}, false, "vD", ""},
        {{"-rROOT\\MEDIA\\0001"}, false, "r[ROOT\\MEDIA\\0001]", ""},
        {{"-r", "all", "-v"}, false, "r[all]v", ""},
        {{"-r", "-v"}, false, "r[-v]", ""},
        {{"-vr", "all"}, false, "vr[all]", ""},
        {{"--remove-device=all"}, false, "r[all]", ""},
        {{"--remove-device", "all"}, false, "r[all]", ""},
        {{"--remove=x"}, false, "r[x]", ""},
        {{"--add"}, false, "a", ""},
        {{"--vers"}, false, "V", ""},
        {{"--verbose", "--event-log", "--service"}, false, "veG", ""},
        {{"--service"}, false, "G", ""},
        {{"--se"}, false, "?", "prog: ambiguous option -- se\n"},
        {{"--ver"}, false, "?", "prog: ambiguous option -- ver\n"},
        {{"--ver=1"}, false, "?", "prog: ambiguous option -- ver\n"},
        {{"-x"}, false, "?", "prog: unknown option -- x\n"},
        {{"-v:"}, false, "v?", "prog: unknown option -- :\n"},
        {{"-vxv"}, false, "v?v", "prog: unknown option -- x\n"},
        {{"--bogus=1"}, false, "?", "prog: unknown option -- bogus=1\n"},
        {{"-r"}, false, "?", "prog: option requires an argument -- r\n"},
        {{"--remove-device"}, false, "?", "prog: option requires an argument -- remove-device\n"},
        {{"--reboot-info=yes"}, false, "?", "prog: option doesn't take an argument -- reboot-info\n"},
        {{"--version=1"}, false, "?", "prog: option doesn't take an argument -- version\n"},
        {{"--reb=1"}, false, "?", "prog: option doesn't take an argument -- reb\n"},
        {{"-"}, false, "", ""},
        {{"word", "-v", "-", "-e"}, false, "ve", ""},
        {{"word", "-v"}, true, "", ""},
        {{"-v", "word", "-e"}, true, "v", ""},
        {{"-v", "--", "-e"}, false, "v", ""},
        {{"-Ié"}, false, "I?", "prog: unknown option -- é\n"},
    };
    for (const auto& c : cases) {
        std::string errors;
        std::string joined;
        for (const auto& argument : c.arguments)
            joined += argument + " ";
        EXPECT_EQ(Parse(c, errors), c.parsed) << joined;
        EXPECT_EQ(errors, c.errors) << joined;
    }
}

TEST(OptionParser, UsageAndVersionAreTheProgramsTexts) {
    EXPECT_EQ(audioservice::kProgramVersion, "1.0.0.13\n");
    const std::string usage = audioservice::UsageText("x.exe");
    EXPECT_TRUE(
        usage.starts_with("Usage: x.exe [options]\n  -h,--help                   : print this help\n"));
    EXPECT_TRUE(usage.ends_with("  -P,--set-service-parameters : set the service parameters\n"));
    EXPECT_EQ(usage.find("--service "), std::string::npos);  // "-G" is the controller's, not the user's
    // One newline ends the "Usage:" line, the other 14 belong to the text below it, so adding an
    // option line means raising this count.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 15);
}

}  // namespace
