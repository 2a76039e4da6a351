/*
 * These tests check where the program, current, application data and temporary folders are found,
 * and how a child folder is looked up by name. Environment variables are changed through a scoped
 * helper that puts them back, so no test leaves its settings to the next. The lookup works on real
 * folders in a temporary place that is removed with its object. Rules that rest on environment
 * settings or on names differing only in case are tested away from Windows.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;

// Sets a variable for the scope and puts the old value back.
class ScopedEnvironment {
  public:
    // Members are initialised in the order of their declaration, so name_ is ready when the old
    // value is read through it. An empty optional stands for an unset variable, both here and when
    // the old value goes back.
    ScopedEnvironment(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), saved_(platform::getEnvironment(name_)) {
        platform::setEnvironment(name_, value);
    }
    ~ScopedEnvironment() { platform::setEnvironment(name_, saved_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Owns a new, empty folder for as long as the object lives.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        // The fixed seed gives the same names in each run; what makes the folder new is
        // create_directory below. It returns false for a folder that exists, and the loop tries
        // the next number. Other errors throw, so the loop does not spin on them.
        std::mt19937 random(20250307u);
        for (;;) {
            path_ = fs::temp_directory_path() / ("quiral-folders-" + std::to_string(random()));
            if (fs::create_directory(path_)) break;
        }
    }
    ~TemporaryFolder() {
        // A destructor must not throw, so a failed removal is ignored.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(KnownFolders, ProgramAndCurrentFolders) {
    EXPECT_EQ(platform::programFolder(), platform::pathFromUtf8(platform::executablePath()).parent_path());
    EXPECT_TRUE(fs::is_regular_file(platform::pathFromUtf8(platform::executablePath())));
    EXPECT_EQ(platform::currentFolder(), fs::current_path());
}

#ifdef _WIN32

TEST(KnownFolders, SystemFoldersAreAbsoluteAndExist) {
    for (const auto& folder :
         {platform::commonAppDataFolder(), platform::userAppDataFolder(), platform::userTempFolder()}) {
        ASSERT_TRUE(folder.has_value());
        EXPECT_TRUE(folder->is_absolute()) << folder->string();
        EXPECT_TRUE(fs::is_directory(*folder)) << folder->string();
        EXPECT_NE(folder->native().back(), L'\\') << folder->string();
    }
}

#else

TEST(KnownFolders, CommonApplicationDataLiesBelowTheSystemRoot) {
    {
        // This object lives in an inner block so that the setting is put back before the next one
        // removes it to test the default.
        ScopedEnvironment root(std::string(platform::systemRootSetting), std::string("/srv/quiral-root"));
        EXPECT_EQ(platform::commonAppDataFolder(), fs::path("/srv/quiral-root/ProgramData"));
    }
    ScopedEnvironment root(std::string(platform::systemRootSetting), std::nullopt);
    EXPECT_EQ(platform::commonAppDataFolder(), fs::path("/var/lib/quiral/ProgramData"));
}

TEST(KnownFolders, UserFoldersFollowTheirSettings) {
    struct Case {
        std::optional<std::string> xdgConfigHome;
        std::optional<std::string> home;
        std::optional<std::string> tmpdir;
        std::optional<fs::path> appData;
        fs::path temp;
    };
    // An absolute XDG_CONFIG_HOME wins, otherwise .config below HOME is used. With neither there
    // is no application data folder, while the temporary folder still falls back to /tmp.
    const Case cases[] = {
        {"/cfg", "/home/u", "/scratch", fs::path("/cfg"), "/scratch"},
        {std::nullopt, "/home/u", std::nullopt, fs::path("/home/u/.config"), "/tmp"},
        // Empty or relative settings name no folder: the fallback applies.
        {"", "/home/u", "", fs::path("/home/u/.config"), "/tmp"},
        {"relative/cfg", "/home/u", "relative/tmp", fs::path("/home/u/.config"), "/tmp"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdgConfigHome.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        ScopedEnvironment config("XDG_CONFIG_HOME", c.xdgConfigHome);
        ScopedEnvironment home("HOME", c.home);
        ScopedEnvironment temp("TMPDIR", c.tmpdir);
        EXPECT_EQ(platform::userAppDataFolder(), c.appData);
        EXPECT_EQ(platform::userTempFolder(), std::optional<fs::path>(c.temp));
    }
}

#endif

TEST(KnownFolders, ChildFoldersMatchWithoutRegardToCase) {
    TemporaryFolder root;
    // The mixed case matters: the lookup must answer with this stored spelling and not with the
    // one it was asked for.
    fs::create_directory(root.path() / "Root#Media#0001");
    std::ofstream(root.path() / "ROOT#MEDIA#0002") << "a file is not a folder";

    struct Case {
        const char* name;
        std::optional<std::string> found;
    };
    // "root#media#0002" matches the plain file alone and so finds nothing. "root#media#000" is one
    // character short of the folder's name and shows that a prefix is no match.
    const Case cases[] = {
        {"Root#Media#0001", "Root#Media#0001"}, {"ROOT#MEDIA#0001", "Root#Media#0001"},
        {"root#media#0001", "Root#Media#0001"}, {"root#media#0002", std::nullopt},
        {"root#media#000", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = platform::findChildFolder(root.path(), platform::pathFromUtf8(c.name));
        // Must stop the test on a difference, since c.found is dereferenced below whenever
        // something was found.
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (found) {
            EXPECT_EQ(platform::utf8FromPath(found->filename()), *c.found);
        }
    }
    // A parent that does not exist gives an empty result and no exception.
    EXPECT_EQ(platform::findChildFolder(root.path() / "missing", "x"), std::nullopt);
}

#ifndef _WIN32
// The three names can stand side by side only where the file system tells case apart, so Windows
// is left out.
TEST(KnownFolders, TheExactNameWinsOverOtherCases) {
    TemporaryFolder root;
    for (const char* name : {"ab", "AB", "Ab"})
        fs::create_directory(root.path() / name);
    EXPECT_EQ(platform::findChildFolder(root.path(), "Ab"), root.path() / "Ab");
    // No folder is spelled "aB". Capitals sort before small letters, which puts "AB" before "Ab"
    // and "ab".
    EXPECT_EQ(platform::findChildFolder(root.path(), "aB"), root.path() / "AB");  // the first in name order
}
#endif

}  // namespace
