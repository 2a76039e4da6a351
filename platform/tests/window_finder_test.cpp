// ctest-labels: concurrency
#include "platform/window_finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "child_support.h"
#include "platform/events.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {

namespace fs = std::filesystem;

// The registry's runtime folder is the test's own, for this process and its children.
class WindowFinder : public testing::Test {
  protected:
    // The order matters: the setting below takes its text from this folder, and members are
    // destroyed in reverse, so the setting ends before the folder does.
    platform::testing::TestFolder folder_{"windows"};
    platform::testing::ScopedSetting runtime_{"XDG_RUNTIME_DIR", folder_.text()};
};

// The child makes the window and reports on its output; this process finds the window by title and
// raises it, and the child's next line confirms it.
TEST_F(WindowFinder, BringsForwardTheWindowOfAnotherProcess) {
    const std::string title = "QUIRAL VELDOR.NX (Driver Mode) - Administrator";
    platform::ChildOptions options;
    options.captureOutput = true;
    std::optional<platform::ChildProcess> child = platform::ChildProcess::start(
        platform::testing::testChildPath(), std::vector<std::string>{"window", title}, options);
    // Set up before the first check that can leave the test, so it also covers the early exits and
    // the skip.
    platform::testing::EndsChild ends(child);
    ASSERT_TRUE(child);
    // Waiting for the child's first line keeps the search from running before the window exists.
    const std::string ready = platform::testing::readUntil(*child, "\n");
    if (ready == "no window\n")
        GTEST_SKIP() << "the child could make no window here (Wine without a display driver)";
    ASSERT_EQ(ready, "ready\n");

    EXPECT_FALSE(platform::findWindow("QUIRAL VELDOR.NX (Driver Mode)"));  // titles match whole
    // A prefix or substring search would accept the empty title, which every title contains.
    EXPECT_FALSE(platform::findWindow(""));
    const auto found = platform::findWindow(title);
    ASSERT_TRUE(found);
    EXPECT_TRUE(platform::bringWindowForward(*found));
    // The child's own report shows that the request reached the other process, beyond the true
    // returned here.
    EXPECT_EQ(platform::testing::readUntil(*child, "raised\n"), "raised\n");
    EXPECT_EQ(child->wait(), 0u);
}

#ifndef _WIN32
TEST_F(WindowFinder, LinuxRegistryFollowsTheRegistrationsLifetime) {
    // An entry left by a process that ended: nobody listens on it any more.
    const fs::path registry = folder_.path() / ("quiral-windows-" + std::to_string(::geteuid()));
    {
        // Registering makes the registry folder, which the bind below needs. The registration ends
        // with this block and the folder stays.
        platform::WindowTitleRegistration first("first", [] {});
        ASSERT_TRUE(first.registered());
    }
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string stalePath = (registry / "0-0.sock").string();
    std::memcpy(address.sun_path, stalePath.c_str(), stalePath.size() + 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. With no
    // listener, a connection to it is refused, as after a process that died.
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    platform::ManualResetEvent called;
    std::atomic<int> calls{0};
    // Kept outside the block so that it can be used again after its registration has ended.
    std::optional<platform::FoundWindow> found;
    {
        platform::WindowTitleRegistration registration("Title A", [&] {
            ++calls;
            called.set();
        });
        ASSERT_TRUE(registration.registered());
        // The search has to get past the dead entry and still find the live one.
        found = platform::findWindow("Title A");
        ASSERT_TRUE(found);
        EXPECT_TRUE(platform::bringWindowForward(*found));
        EXPECT_TRUE(called.isSet());  // done before the answer came back
        EXPECT_EQ(calls.load(), 1);
    }
    EXPECT_FALSE(platform::findWindow("Title A"));
    // A result found earlier does not keep the window reachable: raising it now fails, and the
    // count below shows that the callback did not run again.
    EXPECT_FALSE(platform::bringWindowForward(*found));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(WindowFinder, LinuxRefusesARegistryFolderOthersCanEnter) {
    const fs::path registry = folder_.path() / ("quiral-windows-" + std::to_string(::geteuid()));
    fs::create_directory(registry);
    // Mode 0755, set explicitly because the mode given at creation depends on the umask. Others
    // can list and enter the folder, which is enough for refusal even though they cannot write.
    fs::permissions(registry, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    // The refusal shows in registered(), not as an exception, so callers have to ask.
    platform::WindowTitleRegistration registration("Title", [] {});
    EXPECT_FALSE(registration.registered());
    EXPECT_FALSE(platform::findWindow("Title"));
}
#endif

}  // namespace
