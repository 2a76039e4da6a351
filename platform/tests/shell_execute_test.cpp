/*
 * Runs platform::shellExecute against real processes and reads back what they received. The
 * started command ends in the test child, which writes its arguments to a file called record in
 * the fixture's folder; a test waits for the process, then compares that file with listed() of the
 * expected words. On Linux small shell scripts take the place of the launcher and of xdg-open,
 * found through a scoped setting or PATH. Refused requests are checked by their error number.
 */
#include "platform/shell_execute.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_support.h"
#include "platform/elevation.h"
#include "platform/wine.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::listed;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellExecute : public testing::Test {
  protected:
    platform::testing::TestFolder folder_{"shell"};

#ifndef _WIN32
    // A stand-in for a launcher or opener: hands its arguments to the test child, which writes
    // them to the record file.
    std::string fakeProgram(const std::string& name) {
        const fs::path path = folder_.path() / name;
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run. exec makes the child take over the shell's
        // process, so wait() sees the child's own exit code, and "$@" keeps empty and spaced
        // arguments apart.
        std::ofstream(path) << "#!/bin/sh\nexec '" << platform::testing::testChildPath() << "' record '"
                            << folder_.text("record") << "' \"$@\"\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
#endif
};

TEST_F(ShellExecute, RunAsStartsTheProgramWithEachArgumentApart) {
    // Each word is one that careless joining would damage: inner quotes with spaces, an empty
    // word, and a backslash at the very end, where it could swallow a closing quote.
    const std::vector<std::string> arguments = {"-t", "a \"quoted\" word", "", "back\\slash\\"};
#ifdef _WIN32
    if (!platform::runsUnderWine() && !platform::isElevated())
        GTEST_SKIP() << "\"runas\" asks the user for consent on Windows";
    // Here the child is the program itself, so its command and the record path lead the words;
    // they are not among those it records.
    std::vector<std::string> words = {"record", folder_.text("record")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto result = platform::shellExecute("runas", platform::testing::testChildPath(), words, folder_.text());
    const std::string expected = listed(arguments);
#else
    platform::testing::ScopedSetting launcher(std::string(platform::runAsLauncherSetting),
                                              fakeProgram("launcher"));
    // This path need not exist: the launcher script gets it as its first argument and merely
    // records it, spaces included.
    const std::string program = "/opt/QUIRAL/VELDOR Virtual Audio Service";
    auto result = platform::shellExecute("runas", program, arguments, folder_.text());
    std::vector<std::string> expectedWords = {program};
    expectedWords.insert(expectedWords.end(), arguments.begin(), arguments.end());
    const std::string expected = listed(expectedWords);
#endif
    ASSERT_EQ(result.error, 0u);
    ASSERT_TRUE(result.process);
    EXPECT_EQ(result.process->wait(), 0u);
    EXPECT_EQ(contents(folder_.path() / "record"), expected);
}

TEST_F(ShellExecute, RefusesWhatItCannotHandOn) {
    EXPECT_EQ(platform::shellExecute("open", "", {}).error, 87u);
#ifndef _WIN32
    const std::vector<std::string> some = {"x"};
    EXPECT_EQ(platform::shellExecute("open", "http://127.0.0.1:40000", some).error, 87u);
    EXPECT_EQ(platform::shellExecute("print", folder_.text(), {}).error, 1155u);
    platform::testing::ScopedSetting launcher(std::string(platform::runAsLauncherSetting),
                                              folder_.text("no-such-launcher"));
    EXPECT_EQ(platform::shellExecute("runas", "/bin/true", {}).error, 2u);
#endif
}

#ifndef _WIN32
TEST_F(ShellExecute, LinuxOpenHandsTheUrlToXdgOpenAsOneArgument) {
    fakeProgram("xdg-open");
    const auto path = platform::getEnvironment("PATH");
    // The folder goes first so that the script wins over an installed xdg-open. With PATH unset no
    // colon is added, since an empty entry would mean the current directory.
    platform::testing::ScopedSetting search("PATH", folder_.text() + (path ? ":" + *path : ""));
    const std::string url = "http://127.0.0.1:40000/a b?x=1&y=$(id);z='q'";
    auto result = platform::shellExecute("open", url, {});
    ASSERT_EQ(result.error, 0u);
    ASSERT_TRUE(result.process);
    EXPECT_EQ(result.process->wait(), 0u);
    EXPECT_EQ(contents(folder_.path() / "record"), listed({url}));
}
#endif

}  // namespace
