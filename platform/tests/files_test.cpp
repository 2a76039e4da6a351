/*
 * These tests run the file calls against real files: creation that refuses links, exclusive
 * creation, replacement, read rights for others and the access grant to the current user. One
 * fixture gives a test an empty folder and removes it afterwards; the later suites are aliases of
 * it, so they share its setup and helpers. Calls get UTF-8 paths from pathOf, while the checks
 * mostly go through std::filesystem and thus do not depend on the code under test. The grant is
 * checked through mode bits on Linux and through the access list on Windows. Cases that the system
 * or Wine cannot set up are skipped.
 */
#include "platform/files.h"
#include "platform/wine.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folder is named after the test alone, without the suite or the process. Test names must
// therefore differ between the aliased suites, or tests running at the same time would delete each
// other's files.
class CreateFileNoFollow : public testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("platform_files_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was cut short leaves its folder behind. Without this, exclusive creation
        // would find the old file and fail its first check.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With the error code, a folder that cannot be removed raises no exception out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // UTF-8 on every system, which is what the call takes.
    std::string pathOf(const std::u8string& name) const {
        // u8string gives char8_t units, which std::string does not take directly, so they are
        // copied one by one.
        const std::u8string utf8 = (dir_ / name).u8string();
        return std::string(utf8.begin(), utf8.end());
    }
    // A file that cannot be opened reads as an empty string. Comparing with a non-empty text thus
    // also proves that the file exists.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Takes over the stream and closes it. The assertion leaves this helper alone and not the
    // calling test, which goes on to its next line. The result of fclose is checked because
    // buffered bytes may be written, and fail, only there.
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
    // The first text is longer on purpose. If the second call did not empty the file, the result
    // would be "second longer text" instead of "second".
    writeThrough(platform::createFileNoFollow(path.c_str()), "first, longer text");
    writeThrough(platform::createFileNoFollow(path.c_str()), "second");
    EXPECT_EQ(contents(dir_ / u8"fr\u00e9quence.wav"), "second");
}

TEST_F(CreateFileNoFollow, RefusesWhatIsNoPlainFile) {
    EXPECT_EQ(platform::createFileNoFollow(nullptr), nullptr);
    // The parent folder does not exist: the call must fail and not make it.
    EXPECT_EQ(platform::createFileNoFollow(pathOf(u8"missing/x.wav").c_str()), nullptr);
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(platform::createFileNoFollow(pathOf(u8"folder").c_str()), nullptr);
}

TEST_F(CreateFileNoFollow, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
    std::ofstream(dir_ / "target.txt") << "keep me";
    // The skip also leaves the test, so the checks below run only when the link exists.
    if (!platform::createSymbolicLink(pathOf(u8"target.txt").c_str(), pathOf(u8"link.wav").c_str()))
        GTEST_SKIP() << (platform::runsUnderWine()
                             ? "Wine makes no symbolic links"
                             : "this system makes no symbolic links here (Windows needs "
                               "a privilege or developer mode for them)");
    // The contents are checked as well, because a call that opened through the link and then
    // failed would already have emptied the target.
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
    // The flush takes the stream, so it has to come before fclose.
    EXPECT_TRUE(platform::flushFileToDisk(file));
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(contents(dir_ / u8"s\u00e9.tmp"), "new");

    // Cleared first, so that EEXIST below can come only from the refused call and not from
    // something earlier.
    errno = 0;
    EXPECT_EQ(platform::createFileExclusive(path.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // The refusal must not have emptied the file that was in the way.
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
    // fs::exists follows links, so this shows that the refused call did not create the missing
    // target through the dangling link.
    EXPECT_FALSE(fs::exists(dir_ / "target.txt"));
}

TEST_F(DurableSave, ReplacementTakesThePlaceOfTheOldFile) {
    std::ofstream(dir_ / "state.json") << "old";
    std::ofstream(dir_ / "state.json.tmp") << "new";
    // The result tests as true when there was an error, so false means that the replacement
    // worked.
    EXPECT_FALSE(
        platform::replaceFileDurably(pathOf(u8"state.json.tmp").c_str(), pathOf(u8"state.json").c_str()));
    EXPECT_EQ(contents(dir_ / "state.json"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
    // With no source file the call reports an error and the existing target keeps its contents.
    EXPECT_TRUE(platform::replaceFileDurably(pathOf(u8"absent").c_str(), pathOf(u8"state.json").c_str()));
    EXPECT_EQ(contents(dir_ / "state.json"), "new");
    EXPECT_TRUE(platform::replaceFileDurably(nullptr, pathOf(u8"state.json").c_str()));
}

// Whether anyone but the owner can read a file: the check that keeps a key file private.
using ReadableByOthers = CreateFileNoFollow;

TEST_F(ReadableByOthers, FollowsTheRightsThatWereSet) {
    const std::string path = pathOf(u8"cl\u00e9.json");
    std::ofstream(dir_ / u8"cl\u00e9.json") << "{}";
    // The sequence goes through both changes, from readable to private and back, so a call that
    // only adds or only removes rights fails.
    for (const bool others : {true, false, true}) {
        ASSERT_TRUE(platform::setReadableByOthers(path.c_str(), others));
        // An empty optional does not equal true, so a query that failed under Wine is not skipped
        // here but fails the comparison below.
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

// The grant on the web view's data folder: the logged-on user reads and writes it and what it holds.
using CurrentUserAccess = CreateFileNoFollow;

#ifndef _WIN32
// Reads the mode of the path itself and does not follow a link. The mask keeps the twelve mode
// bits, so a stray set-id or sticky bit would fail the comparisons too.
fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// Modes are set to none before the grant, so the bits found afterwards come from the call. The
// link inside the folder points outside it and shows whether the walk follows links.
TEST_F(CurrentUserAccess, GivesTheOwnerItsBitsOnTheFolderAndWhatItHolds) {
    using P = fs::perms;
    struct Case {
        std::uint32_t mask;
        P folder;
        P file;
    };
    // Reading a folder also needs the execute bit to enter it, so a read grant gives folders 0500
    // but files 0400. Read and write together give 0700 and 0600.
    const Case cases[] = {
        {platform::kGenericRead | platform::kGenericWrite, P::owner_all, P::owner_read | P::owner_write},
        {platform::kGenericRead, P::owner_read | P::owner_exec, P::owner_read},
        {platform::kGenericWrite, P::owner_write, P::owner_write},
    };
    for (const Case& c : cases) {
        const fs::path data = dir_ / "data";
        fs::create_directories(data / "sub");
        std::ofstream(data / "sub" / "state") << "x";
        std::ofstream(dir_ / "outside") << "y";
        fs::create_symlink(dir_ / "outside", data / "link");
        // The deepest paths come first: once a folder has no bits, its owner can no longer reach
        // what lies below it.
        for (const fs::path& path : {dir_ / "outside", data / "sub" / "state", data / "sub", data})
            fs::permissions(path, P::none);

        EXPECT_FALSE(platform::grantCurrentUserAccess(data.c_str(), c.mask)) << c.mask;
        EXPECT_EQ(modeOf(data), c.folder) << c.mask;
        EXPECT_EQ(modeOf(data / "sub"), c.folder) << c.mask;
        EXPECT_EQ(modeOf(data / "sub" / "state"), c.file) << c.mask;
        EXPECT_EQ(modeOf(dir_ / "outside"), P::none) << "a link's target is left alone";

        // Here the order is from the top down, because a folder must be open again before the
        // paths below it can be changed and removed.
        for (const fs::path& path : {data, data / "sub", data / "sub" / "state"})
            fs::permissions(path, P::owner_all);
        // The next case needs an empty folder, since create_symlink fails when the link is already
        // there.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

TEST_F(CurrentUserAccess, RefusesWhatItCannotGrant) {
    const std::uint32_t both = platform::kGenericRead | platform::kGenericWrite;
    std::ofstream(dir_ / "file") << "x";
    // Two error codes are equal only if category and number both match, so the call has to answer
    // in the generic category.
    EXPECT_EQ(platform::grantCurrentUserAccess(pathOf(u8"missing").c_str(), both),
              std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(platform::grantCurrentUserAccess(pathOf(u8"file").c_str(), both),
              std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(platform::grantCurrentUserAccess(nullptr, both),
              std::make_error_code(std::errc::invalid_argument));
    // Another account's folder: only the superuser can hand one over to make the case.
    if (::geteuid() == 0) {
        fs::create_directories(dir_ / "theirs");
        fs::permissions(dir_ / "theirs", fs::perms::none);
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
        // The superuser could change this folder, but the call must still refuse because it
        // belongs to another account. The mode stays as it was.
        EXPECT_EQ(platform::grantCurrentUserAccess(pathOf(u8"theirs").c_str(), both),
                  std::make_error_code(std::errc::operation_not_permitted));
        EXPECT_EQ(modeOf(dir_ / "theirs"), fs::perms::none);
    }
}
#else
// The current process's user, which is the logged-on user for a test.
std::vector<BYTE> tokenUser() {
    // Gives a copy of the user's SID, or an empty vector if a call fails, which the test below
    // asserts against.
    HANDLE token = nullptr;
    std::vector<BYTE> sid;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    // The first query has no buffer and only tells the size needed; the second one fills a buffer
    // of that size.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        // The SID pointer leads into the info buffer, so the bytes are copied out before that
        // buffer goes away with the function.
        PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
        const BYTE* bytes = static_cast<const BYTE*>(user);
        sid.assign(bytes, bytes + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return sid;
}

TEST_F(CurrentUserAccess, GivesTheLogonUserAnInheritedEntry) {
    fs::create_directories(dir_ / "data");
    const std::uint32_t both = platform::kGenericRead | platform::kGenericWrite;
    const std::error_code granted = platform::grantCurrentUserAccess(pathOf(u8"data").c_str(), both);
    // Only Wine is excused for a failed grant; on Windows the same error fails the test at the
    // next assertion.
    if (granted && platform::runsUnderWine())
        GTEST_SKIP() << "Wine cannot name the logon session's account: " << granted.message();
    ASSERT_FALSE(granted) << granted.message();

    std::vector<BYTE> user = tokenUser();
    ASSERT_FALSE(user.empty());
    const std::wstring wide = (dir_ / "data").wstring();
    // The list points into the descriptor's memory. Only the descriptor is freed, and not before
    // the loop has finished with the entries.
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &list, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    bool inherited = false;
    // A null list means that the folder has no access list. The loop is then passed over and the
    // test fails.
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(list, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Entries received from the parent folder are passed over, since the temporary folder may
        // already grant the user access and would hide a missing grant. Other entry types do not
        // have the layout of the cast below.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE) != 0) continue;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        constexpr BYTE kBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        // The SID lies inside the entry from SidStart on, so that field's address serves as the
        // SID pointer. Both flags must be set, one for files and one for subfolders; the variable
        // means that the entry is passed on, not that it was received.
        if (::EqualSid(&ace->SidStart, user.data()) && (header->AceFlags & kBoth) == kBoth) inherited = true;
    }
    ::LocalFree(descriptor);
    EXPECT_TRUE(inherited) << "no inherited entry for the logon user";

    EXPECT_TRUE(platform::grantCurrentUserAccess(pathOf(u8"missing").c_str(), both));
}
#endif

}  // namespace
