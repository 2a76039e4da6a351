#include "platform/files.h"
#include "platform/wine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class CreateFileNoFollow : public testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("platform_files_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // UTF-8 on every system, which is what the call takes.
    std::string pathOf(const std::u8string& name) const {
        const std::u8string utf8 = (dir_ / name).u8string();
        return std::string(utf8.begin(), utf8.end());
    }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeThrough(std::FILE* file, const std::string& text) {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        EXPECT_EQ(std::fclose(file), 0);
    }

    fs::path dir_;
};

TEST_F(CreateFileNoFollow, CreatesOrEmptiesAPlainFile) {
    // A name outside ASCII shows that the path is read as UTF-8.
    const std::string path = pathOf(u8"fr\u00e9quence.wav");
    writeThrough(platform::createFileNoFollow(path.c_str()), "first, longer text");
    writeThrough(platform::createFileNoFollow(path.c_str()), "second");
    EXPECT_EQ(contents(dir_ / u8"fr\u00e9quence.wav"), "second");
}

TEST_F(CreateFileNoFollow, RefusesWhatIsNoPlainFile) {
    EXPECT_EQ(platform::createFileNoFollow(nullptr), nullptr);
    EXPECT_EQ(platform::createFileNoFollow(pathOf(u8"missing/x.wav").c_str()), nullptr);
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(platform::createFileNoFollow(pathOf(u8"folder").c_str()), nullptr);
}

TEST_F(CreateFileNoFollow, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
    std::ofstream(dir_ / "target.txt") << "keep me";
    if (!platform::createSymbolicLink(pathOf(u8"target.txt").c_str(), pathOf(u8"link.wav").c_str()))
        GTEST_SKIP() << (platform::runsUnderWine()
                             ? "Wine makes no symbolic links"
                             : "this system makes no symbolic links here (Windows needs "
                               "a privilege or developer mode for them)");
    EXPECT_EQ(platform::createFileNoFollow(pathOf(u8"link.wav").c_str()), nullptr);
    EXPECT_EQ(contents(dir_ / "target.txt"), "keep me");
}

// The exclusive creation and the durable replacement that a save is made of.
using DurableSave = CreateFileNoFollow;

TEST_F(DurableSave, ExclusiveCreationRefusesWhateverIsInTheWay) {
    const std::string path = pathOf(u8"s\u00e9.tmp");
    std::FILE* file = platform::createFileExclusive(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite("new", 1, 3, file), 3u);
    EXPECT_TRUE(platform::flushFileToDisk(file));
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(contents(dir_ / u8"s\u00e9.tmp"), "new");

    errno = 0;
    EXPECT_EQ(platform::createFileExclusive(path.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contents(dir_ / u8"s\u00e9.tmp"), "new");
    EXPECT_EQ(platform::createFileExclusive(nullptr), nullptr);
    EXPECT_FALSE(platform::flushFileToDisk(nullptr));

    std::ofstream(dir_ / "target.txt") << "keep me";
    if (!platform::createSymbolicLink(pathOf(u8"target.txt").c_str(), pathOf(u8"link.tmp").c_str()))
        GTEST_SKIP() << (platform::runsUnderWine()
                             ? "Wine makes no symbolic links"
                             : "this system makes no symbolic links here (Windows needs "
                               "a privilege or developer mode for them)");
    EXPECT_EQ(platform::createFileExclusive(pathOf(u8"link.tmp").c_str()), nullptr);
    EXPECT_EQ(contents(dir_ / "target.txt"), "keep me");
    std::error_code ec;
    fs::remove(dir_ / "target.txt", ec);  // a dangling link is in the way as well
    EXPECT_EQ(platform::createFileExclusive(pathOf(u8"link.tmp").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "target.txt"));
}

TEST_F(DurableSave, ReplacementTakesThePlaceOfTheOldFile) {
    std::ofstream(dir_ / "state.json") << "old";
    std::ofstream(dir_ / "state.json.tmp") << "new";
    EXPECT_FALSE(
        platform::replaceFileDurably(pathOf(u8"state.json.tmp").c_str(), pathOf(u8"state.json").c_str()));
    EXPECT_EQ(contents(dir_ / "state.json"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
    EXPECT_TRUE(platform::replaceFileDurably(pathOf(u8"absent").c_str(), pathOf(u8"state.json").c_str()));
    EXPECT_EQ(contents(dir_ / "state.json"), "new");
    EXPECT_TRUE(platform::replaceFileDurably(nullptr, pathOf(u8"state.json").c_str()));
}

// Whether anyone but the owner can read a file: the check that keeps a key file private.
using ReadableByOthers = CreateFileNoFollow;

TEST_F(ReadableByOthers, FollowsTheRightsThatWereSet) {
    const std::string path = pathOf(u8"cl\u00e9.json");
    std::ofstream(dir_ / u8"cl\u00e9.json") << "{}";
    for (const bool others : {true, false, true}) {
        ASSERT_TRUE(platform::setReadableByOthers(path.c_str(), others));
        if (!others && platform::runsUnderWine() && platform::othersCanRead(path.c_str()) == true)
            GTEST_SKIP() << "Wine does not keep an owner-only access list on a file (it reports one made "
                            "from the Unix mode bits)";
        EXPECT_EQ(platform::othersCanRead(path.c_str()), std::optional<bool>(others)) << others;
        EXPECT_EQ(contents(dir_ / u8"cl\u00e9.json"), "{}");  // the owner still reads it
    }
}

TEST_F(ReadableByOthers, CannotTellForAFileThatIsNotThere) {
    EXPECT_EQ(platform::othersCanRead(pathOf(u8"missing.json").c_str()), std::nullopt);
    EXPECT_EQ(platform::othersCanRead(nullptr), std::nullopt);
    EXPECT_FALSE(platform::setReadableByOthers(pathOf(u8"missing.json").c_str(), false));
    EXPECT_FALSE(platform::setReadableByOthers(nullptr, false));
}

}  // namespace
