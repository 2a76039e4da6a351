// ctest-labels: concurrency
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_support.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace err = platform::service_error;
namespace state = platform::service_state;
namespace notify = platform::service_notify;
namespace ctl = platform::service_control;
using platform::ServiceHandle;
using platform::ServiceManager;
using platform::testing::TestFolder;

constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing

std::u16string wide(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

// The service program is looked up beside the running test's own executable, so both must sit in
// the same folder. Going through u8string yields UTF-8 whatever the platform's native path
// encoding is.
std::string testServicePath() {
    const auto self = platform::testing::pathOf(platform::executablePath());
    const std::u8string path = (self.parent_path() / QUIRAL_TEST_SERVICE_NAME).u8string();
    return std::string(path.begin(), path.end());
}

// A file that can't be opened gives an empty list instead of an error, so the comparison in the
// test is what fails. The newline at the end adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What a watch delivered, in order; waits on its condition.
class Notifications {
  public:
    // The returned function keeps a pointer to this object, so the object must outlive the watch
    // that calls it. The tests get this by declaring their Notifications before the watch, which
    // is then destroyed first.
    platform::ServiceStatusWatch::Receiver receiver() {
        return [this](std::uint32_t value, const platform::ServiceStatus&) {
            std::lock_guard lock(lock_);
            seen_.push_back(value);
            changed_.notify_all();
        };
    }

    // The index of the first `value` at or after `from`, waiting up to `patience` for it.
    std::optional<std::size_t> waitFor(std::uint32_t value, std::size_t from,
                                       std::chrono::milliseconds patience = kPatience) {
        std::unique_lock lock(lock_);
        std::optional<std::size_t> found;
        // The predicate is tested before the first sleep, so a value that has already arrived is
        // found at once, and each wake scans again from `from`. On a timeout `found` stays empty.
        // With stopped, running, stopped in seen_, a search for stopped gives 0 from 0, and 2 from
        // 1.
        changed_.wait_for(lock, patience, [&] {
            for (std::size_t i = from; i < seen_.size(); ++i)
                if (seen_[i] == value) return (found = i), true;
            return false;
        });
        return found;
    }

    std::vector<std::uint32_t> seen() {
        std::lock_guard lock(lock_);
        return seen_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> seen_;
};

// A controller of the test's own: on Linux the stand-in's daemon on a fresh system root, ended at
// the end; on Windows the system's, with a service name no other test uses and the service
// removed at the end.
class ServiceControlTest : public ::testing::Test {
  protected:
    // The process id in the name keeps test processes that run at the same time apart. The
    // settings are in place before SetUp starts the daemon.
    ServiceControlTest()
        : folder_("svcctl"),
          name_(u"QuiralTestService-" + wide(std::to_string(platform::currentProcessId())))
#ifndef _WIN32
          ,
          root_(platform::systemRootSetting.data(), folder_.text()),
          elevated_("QUIRAL_ELEVATED", "1")
#endif
    {
        // The service opens its record files with ofstream, which creates no folders: without this
        // one nothing would be recorded.
        std::filesystem::create_directories(folder_.path() / "record");
    }

    void SetUp() override {
#ifdef _WIN32
        // Wine's dispatcher connects to the pipe of whichever service the manager started last, so
        // one test's console run or service would take over another's start: one test at a time.
        serial_ = ::CreateMutexW(nullptr, FALSE, L"Local\\QuiralServiceControlTests");
        ASSERT_NE(serial_, nullptr);
        const DWORD waited = ::WaitForSingleObject(serial_, INFINITE);
        // An abandoned mutex means that its last owner ended without releasing it. The wait has
        // still given ownership to this thread, so it counts as success.
        ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);
#else
        platform::ChildOptions options;
        // The daemon's output is captured because the fixture and the crash test both wait for
        // lines in it.
        options.captureOutput = true;
        daemon_ = platform::ChildProcess::start(QUIRAL_SVCCTL_DAEMON, {}, options);
        ASSERT_TRUE(daemon_);
        // The manager is opened only once the daemon has said it is ready, as opening it earlier
        // would race the daemon's start.
        ASSERT_NE(readDaemon("ready\n").find("ready"), std::string::npos);
#endif
        auto manager = ServiceManager::open(platform::service_manager_access::kAllAccess);
        ASSERT_EQ(manager.error, err::kSuccess);
        manager_ = std::move(manager.value);
    }

    // GoogleTest calls this even after a fatal failure in SetUp or the test, so each part checks
    // that what it ends exists. A test that removed its service finds none to open here. The
    // results of the stop and the removal are ignored, since the service may already be stopped.
    void TearDown() override {
        if (auto service = manager_.openService(name_, platform::service_access::kAllAccess)) {
            service.value.control(ctl::kStop);
            service.value.remove();
        }
#ifndef _WIN32
        if (daemon_) {
            // A second run of the daemon's program with --stop asks the running one to end. The
            // wait then checks that it ended with code 0. This follows the service's removal,
            // which still needs the daemon.
            const std::string stop = QUIRAL_SVCCTL_DAEMON;
            EXPECT_EQ(platform::runProgram(stop, std::vector<std::string>{"--stop"}).exitCode, 0u);
            EXPECT_EQ(daemon_->wait(), 0u);
        }
#else
        if (serial_ != nullptr) {
            ::ReleaseMutex(serial_);
            ::CloseHandle(serial_);
        }
#endif
    }

    // Both paths are quoted so that a space in either can't split it. The service program returns
    // 2 unless it gets exactly three arguments, counting its own path.
    std::u16string imagePath(const std::string& mode) const {
        return u"\"" + wide(testServicePath()) + u"\" \"" + wide(folder_.text("record")) + u"\" " +
               wide(mode);
    }

    // The service is installed for start on demand, so it doesn't run until a test starts it. The
    // check is an EXPECT because GoogleTest's ASSERT macros can't be used in a function that
    // returns a value.
    ServiceHandle install(const std::string& mode) {
        auto service =
            manager_.createService({name_, name_ + u" display", imagePath(mode),
                                    platform::service_start::kDemand, platform::kServiceErrorNormal},
                                   platform::service_access::kAllAccess);
        EXPECT_EQ(service.error, err::kSuccess);
        return std::move(service.value);
    }

    // The watch gets a handle of its own, apart from the test's, with no more than query access.
    // That handle counts as open on the service too, so a test that needs the last one closed must
    // drop the watch as well.
    std::unique_ptr<platform::ServiceStatusWatch> watch(Notifications& notifications, std::uint32_t mask) {
        auto opened = manager_.openService(name_, platform::service_access::kQueryStatus);
        EXPECT_EQ(opened.error, err::kSuccess);
        auto watch =
            platform::ServiceStatusWatch::start(std::move(opened.value), mask, notifications.receiver());
        EXPECT_EQ(watch.error, err::kSuccess);
        return std::move(watch.value);
    }

#ifndef _WIN32
    std::string readDaemon(const std::string& wanted) {
        return platform::testing::readUntil(*daemon_, wanted);
    }
#endif

    // The order of these members matters: folder_ comes first because root_ is built from its
    // path. Destruction runs backwards, so manager_ goes first and the folder last.
    TestFolder folder_;
    std::u16string name_;
#ifdef _WIN32
    HANDLE serial_ = nullptr;
#else
    platform::testing::ScopedSetting root_;
    platform::testing::ScopedSetting elevated_;
    std::optional<platform::ChildProcess> daemon_;
#endif
    ServiceManager manager_;
};

TEST_F(ServiceControlTest, RunsAServiceFromInstallToRemoval) {
    ServiceHandle service = install("run");
    ASSERT_TRUE(service.valid());
    EXPECT_EQ(service.setDescription(u"Quiral test service, described"), err::kSuccess);
    auto status = service.queryStatus();
    ASSERT_EQ(status.error, err::kSuccess);
    EXPECT_EQ(status.value.currentState, state::kStopped);
    EXPECT_EQ(status.value.processId, 0u);

    Notifications notifications;
    auto watching = watch(notifications, notify::kAllStates | notify::kDeleted | notify::kDeletePending);
    // The current state comes at subscription, before anything changes.
    ASSERT_EQ(notifications.waitFor(notify::kStopped, 0), std::optional<std::size_t>(0));

    const std::vector<std::u16string> arguments{u"alpha", u"two words"};
    ASSERT_EQ(service.start(arguments), err::kSuccess);
    // Index 0 holds the stopped state from the subscription, so the search begins at 1.
    const auto running = notifications.waitFor(notify::kRunning, 1);
    ASSERT_TRUE(running);
    // The service closes this file before it reports running, so it is complete by now. The
    // service's name comes first, then the start arguments, with "two words" still in one piece.
    EXPECT_EQ(readLines(folder_.path() / "record" / "arguments.txt"),
              (std::vector<std::string>{platform::utf16ToUtf8(name_), "alpha", "two words"}));
    status = service.queryStatus();
    ASSERT_EQ(status.error, err::kSuccess);
    EXPECT_EQ(status.value.currentState, state::kRunning);
    EXPECT_EQ(status.value.controlsAccepted,
              platform::service_accept::kStop | platform::service_accept::kShutdown);
    EXPECT_NE(status.value.processId, 0u);
    EXPECT_EQ(service.start(), err::kServiceAlreadyRunning);
    EXPECT_EQ(service.control(ctl::kInterrogate).error, err::kSuccess);
    // The service doesn't accept pause, and the expected error isn't the 120 its handler gives for
    // unknown controls: the controller refuses by itself.
    EXPECT_EQ(service.control(ctl::kPause).error, err::kInvalidServiceControl);

    const auto stopping = service.control(ctl::kStop);
    ASSERT_EQ(stopping.error, err::kSuccess);
    // Both states are right: the handler reports stop pending and then wakes the entry's thread,
    // which may report stopped before the answer is taken.
    EXPECT_TRUE(stopping.value.currentState == state::kStopPending ||
                stopping.value.currentState == state::kStopped);
    // A search from 0 would return at once with the stopped state from before the start.
    ASSERT_TRUE(notifications.waitFor(notify::kStopped, *running + 1));
    status = service.queryStatus();
    EXPECT_EQ(status.value.currentState, state::kStopped);
    EXPECT_EQ(status.value.win32ExitCode, 0u);
    EXPECT_EQ(service.control(ctl::kStop).error, err::kServiceNotActive);

    ASSERT_EQ(service.remove(), err::kSuccess);
#ifndef _WIN32
    EXPECT_TRUE(notifications.waitFor(notify::kDeleted, 0));
#endif
    // Windows deletes it once the last handle on it is closed.
    watching.reset();
    service = ServiceHandle();
    EXPECT_EQ(manager_.openService(name_, platform::service_access::kQueryStatus).error,
              err::kServiceDoesNotExist);
}

TEST_F(ServiceControlTest, AnswersWindowsErrorsForWhatItRefuses) {
    EXPECT_EQ(manager_.openService(name_, platform::service_access::kAllAccess).error,
              err::kServiceDoesNotExist);
    ServiceHandle service = install("run");
    auto again = manager_.createService(
        {name_, u"", imagePath("run"), platform::service_start::kDemand, platform::kServiceErrorNormal},
        platform::service_access::kAllAccess);
    EXPECT_EQ(again.error, err::kServiceExists);
    EXPECT_EQ(service.control(ctl::kStop).error, err::kServiceNotActive);
    EXPECT_EQ(ServiceHandle().queryStatus().error, err::kInvalidHandle);

    // The rights asked for at opening bind the handle: start and removal are refused here,
    // although the same user holds a handle with full access to the same service.
    auto readOnly = manager_.openService(name_, platform::service_access::kQueryStatus);
    ASSERT_EQ(readOnly.error, err::kSuccess);
    EXPECT_EQ(readOnly.value.start(), err::kAccessDenied);
    EXPECT_EQ(readOnly.value.remove(), err::kAccessDenied);
    EXPECT_EQ(service.setFailureActions({0, u"", u"", {{7, 0}}}), err::kInvalidParameter);
}

TEST_F(ServiceControlTest, DispatcherAtAConsoleFailsToConnect) {
    platform::ChildOptions options;
    options.captureOutput = true;
    // The program is run directly and not by the controller, so its dispatcher has nothing to
    // connect to and returns an error, which the program prints.
    const platform::ProgramRun run = platform::runProgram(
        testServicePath(), std::vector<std::string>{folder_.text("record"), "dispatch"}, options);
    ASSERT_EQ(run.error, 0u);
    EXPECT_EQ(run.output.substr(0, run.output.find_first_of("\r\n")),
              std::to_string(err::kFailedServiceControllerConnect));
}

#ifndef _WIN32
// A service that reported stopped is stopped while its process still ends: a start right after
// the stop starts a new process, and a removal is done at once.
TEST_F(ServiceControlTest, AStoppedServiceWhoseProcessIsStillEndingStartsAndGoesAtOnce) {
    ServiceHandle service = install("linger");
    Notifications notifications;
    auto watching = watch(notifications, notify::kRunning | notify::kStopped);
    ASSERT_EQ(service.start(), err::kSuccess);
    const auto first = notifications.waitFor(notify::kRunning, 0);
    ASSERT_TRUE(first);
    ASSERT_EQ(service.control(ctl::kStop).error, err::kSuccess);
    // The mask leaves out the pending states, so the expected order is stopped 0, running 1,
    // stopped 2, running 3, stopped 4. Each search begins one past the last match, so that no
    // older state can satisfy it.
    const auto stopped = notifications.waitFor(notify::kStopped, *first + 1);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(service.start(), err::kSuccess);
    ASSERT_TRUE(notifications.waitFor(notify::kRunning, *stopped + 1));
    // Each process appends one line before it reports running, so two lines show that the second
    // start made a new process.
    EXPECT_EQ(readLines(folder_.path() / "record" / "runs.txt").size(), 2u);
    EXPECT_EQ(service.queryStatus().value.currentState, state::kRunning);

    ASSERT_EQ(service.control(ctl::kStop).error, err::kSuccess);
    ASSERT_TRUE(notifications.waitFor(notify::kStopped, *stopped + 1));
    ASSERT_EQ(service.remove(), err::kSuccess);
    EXPECT_EQ(manager_.openService(name_, platform::service_access::kQueryStatus).error,
              err::kServiceDoesNotExist);
}
#endif

TEST_F(ServiceControlTest, RestartsAServiceThatEndedWithoutReportingStopped) {
    ServiceHandle service = install("crash");
    const platform::ServiceFailureAction restart{platform::service_action::kRestart, 100};
    ASSERT_EQ(service.setFailureActions(
                  {86400, u"Failure, You MUST reboot your PC", u"", {restart, restart, restart}}),
              err::kSuccess);
    Notifications notifications;
    auto watching = watch(notifications, notify::kRunning | notify::kStopped);
    ASSERT_EQ(service.start(), err::kSuccess);
    const auto first = notifications.waitFor(notify::kRunning, 0);
    ASSERT_TRUE(first);
#ifdef _WIN32
    // This wait is shorter than kPatience because running out of time is an expected result here
    // and leads to a skip.
    const auto crashed = notifications.waitFor(notify::kStopped, *first + 1, std::chrono::seconds(10));
    if (!crashed)
        GTEST_SKIP()
            << "Wine's service control manager does not see a service's process end: the state stays "
            << service.queryStatus().value.currentState;
    if (!notifications.waitFor(notify::kRunning, *crashed + 1, std::chrono::seconds(5)))
        GTEST_SKIP() << "Wine's service control manager runs no failure actions: no restart came in 5 s";
#else
    // The crash mode exits right after reporting running, so this stopped state comes from the
    // controller and not from the service.
    ASSERT_TRUE(notifications.waitFor(notify::kStopped, *first + 1));
    // Three restarts, and the fourth failure takes none.
    readDaemon("no restart of " + platform::utf16ToUtf8(name_) + " (failure 4)");
    // The first start and three restarts make four runs. Counting before the daemon's line about
    // failure 4 could miss a restart still to come.
    EXPECT_EQ(readLines(folder_.path() / "record" / "runs.txt").size(), 4u);
    const auto status = service.queryStatus();
    EXPECT_EQ(status.value.currentState, state::kStopped);
    // The status holds the controller's own error for a process that ended unreported, not the
    // exit code 3 of the process.
    EXPECT_EQ(status.value.win32ExitCode, err::kProcessAborted);
#endif
}

}  // namespace
