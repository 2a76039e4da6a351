// ctest-labels: concurrency
// The watch on the service's status against the service controller: on Linux the stand-in's
// daemon on a fresh system root, on Windows the system's (Wine's) controller.
#include "windowstools/service_status.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logcore/appender.h"
#include "logcore/logger.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace err = platform::service_error;
using windowstools::service_notification::kRunning;
using windowstools::service_notification::kStopped;

constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing

// What the watch delivered, in order.
class Received final : public windowstools::IServiceStatus {
  public:
    // The lock and the notification let a delivery arrive on another thread while the test is
    // blocked in waitFor.
    void StatusChange(std::uintptr_t status) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(status);
        changed_.notify_all();
    }
    // Waits until `value` has come at or after position `from`; its position.
    std::optional<std::size_t> waitFor(std::uintptr_t value, std::size_t from) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        // The condition is checked before the first block, so a value that came before the call
        // counts too. With kStopped, kRunning, kStopped recorded, a search for kStopped from 0
        // gives 0 and from 1 gives 2. If the time runs out, `found` stays empty and the caller's
        // assertion fails.
        changed_.wait_for(lock, kPatience, [&] {
            for (std::size_t i = from; i < seen_.size(); ++i)
                if (seen_[i] == value) return (found = i), true;
            return false;
        });
        return found;
    }
    std::vector<std::uintptr_t> seen() {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so the caller can inspect it while deliveries go on.
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uintptr_t> seen_;
};

// The manager's main logger writing to this recorder for the test's lifetime.
class RecordedLog final : public logcore::IAppender {
  public:
    RecordedLog() : main_(logcore::createLogger(0, logcore::kVerb5, logcore::NoneRecords::kWritten)) {
        previous_ = main_.appenders();
        // The recorder is owned by the test's scope, so the shared pointer gets a deleter that
        // does nothing; the default one would delete an object that was not allocated with new.
        main_.setAppenders({std::shared_ptr<logcore::IAppender>(this, [](logcore::IAppender*) {})});
    }
    // The destructor's body runs before the members are destroyed, so the old list is back while
    // the mutex and the lines still exist.
    ~RecordedLog() override { main_.setAppenders(previous_); }

    void write(const logcore::Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(record.message);
        changed_.notify_all();
    }
    // The first line that begins with `prefix`, waiting for it.
    std::optional<std::string> waitFor(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, kPatience, [&] {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test. Callers can thus leave out the end of a message, such as the error that
            // follows the colon.
            for (const auto& line : lines_)
                if (line.rfind(prefix, 0) == 0) return (found = line), true;
            return false;
        });
        return found;
    }

  private:
    logcore::Logger& main_;
    logcore::AppenderList previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A controller of the test's own (Linux: the stand-in's daemon, started by the test) and a
// service name no other test uses, removed at the end.
class ServiceWatch : public ::testing::Test {
  protected:
    // The process id in both names keeps test processes that run at the same time apart. An id can
    // be reused, so anything left in the folder is removed before it is made again.
    ServiceWatch()
        : folder_(fs::temp_directory_path() /
                  ("quiral-service-watch-" + std::to_string(platform::currentProcessId()))),
          name_("QuiralWatchTest-" + std::to_string(platform::currentProcessId())) {
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "record");
#ifndef _WIN32
        // Saved before the overwrite and in the order the destructor puts them back: the system
        // root at 0, the elevation setting at 1. Both are set here so that they are in place
        // before a test starts the daemon or a watch.
        saved_ = {platform::getEnvironment(platform::systemRootSetting),
                  platform::getEnvironment("QUIRAL_ELEVATED")};
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder_ / "root"));
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
#endif
    }

    ~ServiceWatch() override {
        // If no controller answers or the service was never created, the open fails and this step
        // is skipped. The stop's result is not looked at, since the service may already be
        // stopped.
        if (auto manager = platform::ServiceManager::open(platform::service_manager_access::kAllAccess)) {
            if (auto service = manager.value.openService(platform::utf8ToUtf16(name_),
                                                         platform::service_access::kAllAccess)) {
                service.value.control(platform::service_control::kStop);
                service.value.remove();
            }
        }
#ifndef _WIN32
        // Only install() sets `daemon_`, so a test without a controller has nothing to stop here.
        // The stop command must run before the environment is restored below, while the system
        // root still names this test's folder; wait() then collects the daemon's exit code.
        if (daemon_) {
            EXPECT_EQ(platform::runProgram(QUIRAL_SVCCTL_DAEMON, std::vector<std::string>{"--stop"}).exitCode,
                      0u);
            EXPECT_EQ(daemon_->wait(), 0u);
        }
        platform::setEnvironment(platform::systemRootSetting, saved_[0]);
        platform::setEnvironment("QUIRAL_ELEVATED", saved_[1]);
#else
        // The mutex is held until the service has been told to stop and be removed, so the next
        // service test does not overlap with that cleanup.
        if (serial_ != nullptr) {
            ::ReleaseMutex(serial_);
            ::CloseHandle(serial_);
        }
#endif
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Starts the controller (Linux) and installs the service, stopped.
    platform::ServiceHandle install() {
#ifdef _WIN32
        // Wine's dispatcher connects to the pipe of whichever service the controller started last:
        // one service test at a time, with the platform's own.
        serial_ = ::CreateMutexW(nullptr, FALSE, L"Local\\QuiralServiceControlTests");
        EXPECT_NE(serial_, nullptr);
        ::WaitForSingleObject(serial_, INFINITE);
#else
        platform::ChildOptions options;
        options.captureOutput = true;
        daemon_ = platform::ChildProcess::start(QUIRAL_SVCCTL_DAEMON, {}, options);
        EXPECT_TRUE(daemon_);
        std::string seen;
        // Output is gathered until the ready line is complete, because it may arrive split, for
        // example as "rea" and then "dy\n". An empty part ends the loop, so a daemon that ends
        // early does not hang the test.
        while (daemon_ && seen.find("ready\n") == std::string::npos) {
            auto part = daemon_->readOutput();
            if (!part) break;
            seen += *part;
        }
#endif
        auto manager = platform::ServiceManager::open(platform::service_manager_access::kAllAccess);
        // EXPECT is used because ASSERT returns without a value and cannot compile in a function
        // that returns a handle. The caller checks the handle's validity when it needs it.
        EXPECT_EQ(manager.error, err::kSuccess);
        // The quotes keep a program or folder path with spaces as one argument; "run" follows the
        // record folder as the last argument.
        const std::u16string image = u"\"" + platform::utf8ToUtf16(QUIRAL_TEST_SERVICE) + u"\" \"" +
                                     platform::utf8ToUtf16(platform::utf8FromPath(folder_ / "record")) +
                                     u"\" run";
        auto service =
            manager.value.createService({platform::utf8ToUtf16(name_), platform::utf8ToUtf16(name_), image,
                                         platform::service_start::kDemand, platform::kServiceErrorNormal},
                                        platform::service_access::kAllAccess);
        EXPECT_EQ(service.error, err::kSuccess);
        // A member of a local variable is not moved implicitly on return, so the move is spelled
        // out.
        return std::move(service.value);
    }

    fs::path folder_;
    std::string name_;
#ifdef _WIN32
    HANDLE serial_ = nullptr;
#else
    std::array<std::optional<std::string>, 2> saved_;
    std::optional<platform::ChildProcess> daemon_;
#endif
};

TEST_F(ServiceWatch, DeliversTheCurrentStateThenEachChange) {
    platform::ServiceHandle service = install();
    ASSERT_TRUE(service.valid());
    Received received;
    windowstools::StopFunction stop = windowstools::NotifyServiceStatus(name_, received);
    ASSERT_EQ(received.waitFor(kStopped, 0), std::optional<std::size_t>(0))
        << "the current state comes first";

    ASSERT_EQ(service.start(), err::kSuccess);
    // The search starts at 1 to pass over the initial kStopped. Other states may come in between,
    // so the position found is kept and the next search starts just after it; from 0 it would
    // match the initial kStopped and prove nothing.
    const auto running = received.waitFor(kRunning, 1);
    ASSERT_TRUE(running);
    ASSERT_EQ(service.control(platform::service_control::kStop).error, err::kSuccess);
    ASSERT_TRUE(received.waitFor(kStopped, *running + 1));

    stop();
    const std::size_t seen = received.seen().size();
    stop();  // a second call does nothing
    // A second watch sees the service run again; the first, stopped, sees nothing more.
    Received later;
    windowstools::StopFunction stopLater = windowstools::NotifyServiceStatus(name_, later);
    ASSERT_EQ(later.waitFor(kStopped, 0), std::optional<std::size_t>(0));
    ASSERT_EQ(service.start(), err::kSuccess);
    ASSERT_TRUE(later.waitFor(kRunning, 1));
    stopLater();
    // By now the second watch has received kRunning, so the service has really changed state since
    // the count was taken, and an equal count shows that the first watch stayed silent.
    EXPECT_EQ(received.seen().size(), seen);
}

TEST_F(ServiceWatch, AServiceThatIsNotInstalledLeavesTheWatchIdle) {
    RecordedLog log;
    // The controller must be running here, so that the watch gets past opening the manager and
    // fails at opening the service, which is the message awaited below. The returned handle is not
    // needed.
    install();
    Received received;
    const std::string missing = name_ + "-missing";
    windowstools::StopFunction stop = windowstools::NotifyServiceStatus(missing, received);
    EXPECT_TRUE(log.waitFor("windows.OpenService for " + missing + ": "));
    stop();
    EXPECT_TRUE(received.seen().empty());
}

#ifndef _WIN32
TEST_F(ServiceWatch, NoControllerLeavesTheWatchIdle) {
    // Declared before the watch starts, so that the message is caught however early it is written.
    // As install() is not called, the failure comes one step sooner than in the test above, at
    // opening the manager.
    RecordedLog log;  // no daemon runs on this root
    Received received;
    windowstools::StopFunction stop = windowstools::NotifyServiceStatus(name_, received);
    EXPECT_TRUE(log.waitFor("windows.OpenSCManager for " + name_ + ": "));
    stop();
    EXPECT_TRUE(received.seen().empty());
}
#endif

}  // namespace
