/*
 * Checks the single-instance lock inside one process and between two. The fixture points the
 * temporary-folder variables at a folder of its own, so lock files land there for the test and its
 * children alike. A test creates a lock by name and judges tryTake() by its outcome; where a
 * second process matters, the test child tries the same name and prints what it found as one line.
 * Others look at the path itself: the file's place and permissions, its removal on release, and
 * what a leftover file or a link there leads to.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_support.h"
#include "platform/files.h"
#include "platform/wine.h"

namespace {

namespace fs = std::filesystem;
using Outcome = platform::SingleInstanceLock::Outcome;

// The user's temporary folder is the test's own, for this process and the children it starts.
class SingleInstance : public testing::Test {
  protected:
    // Declared first because the settings below read its path while they are built; for the same
    // reason it is destroyed after them.
    platform::testing::TestFolder folder_{"single-instance"};
    platform::testing::ScopedSetting tmpdir_{"TMPDIR", folder_.text()};
    platform::testing::ScopedSetting tmp_{"TMP", folder_.text()};
    platform::testing::ScopedSetting temp_{"TEMP", folder_.text()};

    // What a second process finds: "taken", "held" or "failed".
    static std::string otherProcessTries(const std::string& name,
                                         std::optional<platform::ChildProcess>& child) {
        platform::ChildOptions options;
        options.captureOutput = true;
        // The child is left in the caller's variable because its lifetime matters: one that
        // printed "taken" goes on holding the lock until the caller ends it.
        child = platform::ChildProcess::start(platform::testing::testChildPath(),
                                              std::vector<std::string>{"lock", name}, options);
        if (!child) return "not started";
        // Returns as soon as the line is there, newline included, without waiting for the child to
        // exit.
        return platform::testing::readUntil(*child, "\n");
    }
};

TEST_F(SingleInstance, RefusesNamesThatAreNoPlainFileName) {
    for (const char* name : {"", ".", "..", "a/b", "../up"})
        EXPECT_FALSE(platform::SingleInstanceLock::create(name)) << name;
#ifdef _WIN32
    // A backslash separates folders on Windows, but is an ordinary file name character on Linux,
    // so it is tested here alone.
    EXPECT_FALSE(platform::SingleInstanceLock::create("a\\b"));
#endif
}

TEST_F(SingleInstance, TheLockFileLiesInTheUsersTemporaryFolder) {
    auto lock = platform::SingleInstanceLock::create("quiralveldornxdrv");
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->tryTake(), Outcome::kTaken);
    // equivalent() compares the files rather than the spelling of their paths, and needs both to
    // exist, so the lock has to be taken first.
    EXPECT_TRUE(
        fs::equivalent(platform::testing::pathOf(lock->path()), folder_.path() / "quiralveldornxdrv.lock"));
#ifndef _WIN32
    EXPECT_EQ(fs::status(folder_.path() / "quiralveldornxdrv.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    lock->release();
    // A second release has to be harmless.
    lock->release();
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(fs::exists(folder_.path() / "quiralveldornxdrv.lock"));
}

TEST_F(SingleInstance, OneHolderAtATimeAcrossProcesses) {
    auto lock = platform::SingleInstanceLock::create("copy");
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->tryTake(), Outcome::kTaken);
    EXPECT_EQ(lock->tryTake(), Outcome::kTaken);  // taking it again changes nothing

    // The lock belongs to the object, not to the process: the same object may take it again, but a
    // second object of that name finds it held.
    auto second = platform::SingleInstanceLock::create("copy");
    EXPECT_EQ(second->tryTake(), Outcome::kHeld);
    std::optional<platform::ChildProcess> child;
    platform::testing::EndsChild ends(child);
    EXPECT_EQ(otherProcessTries("copy", child), "held\n");
    EXPECT_EQ(child->wait(), 0u);

    lock->release();
    EXPECT_EQ(otherProcessTries("copy", child), "taken\n");
    // The child printed its line after taking the lock, so there is no race here: the roles are
    // now reversed.
    EXPECT_EQ(lock->tryTake(), Outcome::kHeld);
    // The holder ends without releasing (as in a crash): the lock is free again.
    child->terminate(1);
    // There is no retry, so the lock must already be free when terminate() returns.
    EXPECT_EQ(lock->tryTake(), Outcome::kTaken);
}

TEST_F(SingleInstance, AFileLeftBehindDoesNotBlock) {
    // Only a live holder counts. The mere existence of the file, whatever it contains, must not
    // read as "held".
    std::ofstream(folder_.path() / "stale.lock") << "left by a copy that crashed";
    auto lock = platform::SingleInstanceLock::create("stale");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->tryTake(), Outcome::kTaken);
}

TEST_F(SingleInstance, RefusesASymbolicLinkAtThePath) {
    const fs::path target = folder_.path() / "target.txt";
    std::ofstream(target) << "keep me";
    if (!platform::createSymbolicLink(folder_.text("target.txt").c_str(),
                                      folder_.text("linked.lock").c_str()))
        GTEST_SKIP() << (platform::runsUnderWine()
                             ? "Wine makes no symbolic links"
                             : "this system makes no symbolic links here (Windows needs "
                               "a privilege or developer mode for them)");
    auto lock = platform::SingleInstanceLock::create("linked");
    ASSERT_TRUE(lock);
    std::uint32_t error = 0;
    // Following the link would put the lock on a file of someone else's choosing, so the take must
    // fail with an error number and leave both the link and its target as they were.
    EXPECT_EQ(lock->tryTake(&error), Outcome::kFailed);
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(fs::is_symlink(folder_.path() / "linked.lock"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

}  // namespace
