/*
 * Checks splitImagePath against a table of image paths and the words expected from them.
 */
#include "image_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ImagePath, SplitsAsWindowsSplitsACommandLine) {
    struct Case {
        const char* imagePath;
        std::vector<std::string> words;
    };
    // In the fourth row three backslashes and a quote become one backslash and a literal quote,
    // while the two in `c\\d` stay, as no quote follows. The last two rows have no program, hence
    // no words.
    const Case cases[] = {
        {R"("/opt/quiral/VELDOR Virtual Audio Service" --service)",
         {"/opt/quiral/VELDOR Virtual Audio Service", "--service"}},
        {R"(/usr/bin/prog -a  b)", {"/usr/bin/prog", "-a", "b"}},
        // The program's path takes no escapes: a backslash before its closing quote stays.
        {R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
        {R"(prog "two words" "say \"hi\"" a\\\"b c\\d)",
         {"prog", "two words", R"(say "hi")", R"(a\"b)", R"(c\\d)"}},
        {R"(prog "a""b" "")", {"prog", R"(a"b)", ""}},
        {"  \t", {}},
        {R"("" arg)", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svcctl::splitImagePath(c.imagePath), c.words) << c.imagePath;
}

}  // namespace
