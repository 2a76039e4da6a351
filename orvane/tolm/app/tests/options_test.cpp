// The command line: option names, counting, the usage text and what ends the program at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Each row pairs arguments with the options and log severity they must give. Without "-v" the
// severity is 4 and each "-v" adds one, so "-vvv" gives 7. Fields a row leaves out keep their
// defaults, so it also checks that nothing else was switched on.
TEST(Options, NamesAndCounts) {
    struct Case {
        std::vector<std::string> arguments;
        tolm::Options expected;
        int severity;
    };
    // The last two rows group short names behind one dash: a repeated letter counts up, different
    // letters each set their own option.
    const Case cases[] = {
        {{}, {}, 4},
        {{"-m"}, {.minimize = true}, 4},
        {{"--minimize", "--disabletray"}, {.minimize = true, .disabletray = true}, 4},
        {{"-t", "-a"}, {.disabletray = true, .admin = true}, 4},
        {{"--admin"}, {.admin = true}, 4},
        {{"-v"}, {.verbose = 1}, 5},
        {{"-v", "--verbose"}, {.verbose = 2}, 6},
        {{"-vvv"}, {.verbose = 3}, 7},
        {{"-mt"}, {.minimize = true, .disabletray = true}, 4},
    };
    for (const Case& c : cases) {
        const tolm::ParsedOptions parsed = tolm::ParseOptions(c.arguments);
        // All rows share the same assertions, so the label is what tells a failing row apart.
        const std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_FALSE(parsed.exit) << label << ": " << parsed.error;
        EXPECT_EQ(parsed.options.minimize, c.expected.minimize) << label;
        EXPECT_EQ(parsed.options.disabletray, c.expected.disabletray) << label;
        EXPECT_EQ(parsed.options.admin, c.expected.admin) << label;
        EXPECT_EQ(parsed.options.verbose, c.expected.verbose) << label;
        EXPECT_EQ(tolm::LogSeverity(parsed.options), c.severity) << label;
    }
}

TEST(Options, HelpPrintsEveryOptionWithItsTextAndEndsWithZero) {
    for (const char* help : {"-h", "--help"}) {
        // The valid "-v" in front checks that help still ends the program when another option was
        // accepted first.
        const tolm::ParsedOptions parsed = tolm::ParseOptions({"-v", help});
        EXPECT_TRUE(parsed.exit);
        EXPECT_EQ(parsed.exitCode, 0);
        EXPECT_TRUE(parsed.error.empty());
        for (const char* text :
             {"-m,--minimize", "Start application minimize", "-t,--disabletray", "Disable tray icon",
              "-a,--admin", "Start as admin", "-h,--help", "Show help", "-v,--verbose", "Be more verbose"})
            EXPECT_NE(parsed.output.find(text), std::string::npos) << text << " in\n" << parsed.output;
    }
}

// The reverse of help: the text goes to `error` and `output` stays empty. "Show help" belongs to
// the usage text, so finding it shows that the usage follows the message.
TEST(Options, UnknownOptionEndsWithAnErrorAndTheUsage) {
    const tolm::ParsedOptions parsed = tolm::ParseOptions({"--bogus"});
    EXPECT_TRUE(parsed.exit);
    EXPECT_NE(parsed.exitCode, 0);
    EXPECT_TRUE(parsed.output.empty());
    EXPECT_NE(parsed.error.find("--bogus"), std::string::npos) << parsed.error;
    EXPECT_NE(parsed.error.find("Show help"), std::string::npos) << parsed.error;
}

}  // namespace
