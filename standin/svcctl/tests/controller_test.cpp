// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
namespace err = platform::service_error;

// A fresh system root with the settings the daemon and the test share, removed at the end.
class Root {
  public:
    // The process id in the folder name keeps test processes that run at the same time apart. The
    // old settings are read in the initializers, before the body overwrites them.
    Root()
        : path_(fs::temp_directory_path() /
                ("quiral-svcctl-daemon-" + std::to_string(platform::currentProcessId()))),
          savedRoot_(platform::getEnvironment(platform::systemRootSetting)),
          savedElevated_(platform::getEnvironment("QUIRAL_ELEVATED")) {
        // A folder left by an earlier process with the same id would bring its old services into
        // this run.
        fs::remove_all(path_);
        fs::create_directories(path_ / "record");
        // Must be set before a daemon starts or the registry is opened, as the root is found
        // through this setting.
        platform::setEnvironment(platform::systemRootSetting, path_.string());
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
    }
    // A Root must be declared before the Daemon that uses it: destruction runs in reverse, so the
    // daemon has ended by the time its folder is removed.
    ~Root() {
        platform::setEnvironment(platform::systemRootSetting, savedRoot_);
        platform::setEnvironment("QUIRAL_ELEVATED", savedElevated_);
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::optional<std::string> savedRoot_;
    std::optional<std::string> savedElevated_;
};

// One run of the daemon: started at once, ready when constructed, ended by the destructor.
class Daemon {
  public:
    Daemon() {
        platform::ChildOptions options;
        options.captureOutput = true;
        child_ = platform::ChildProcess::start(QUIRAL_SVCCTL_DAEMON, {}, options);
        if (child_) readUntil("ready\n");
    }
    // The "--stop" run returns once the daemon has answered, which is before it has ended. Waiting
    // for the child makes sure that its lock on the root is released before a later Daemon starts.
    ~Daemon() {
        if (!child_) return;
        const std::string program = QUIRAL_SVCCTL_DAEMON;
        platform::runProgram(program, std::vector<std::string>{"--stop"});
        child_->wait();
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool started() const { return child_.has_value(); }

    // Reads the daemon's output until it holds `wanted`; all that was read.
    std::string readUntil(const std::string& wanted) {
        // `seen_` keeps all output since the start, so a line that arrived together with "ready\n"
        // is found without another read.
        while (seen_.find(wanted) == std::string::npos) {
            auto part = child_->readOutput();
            // When the output ends first, the caller gets a text without `wanted` instead of
            // blocking.
            if (!part) break;
            seen_ += *part;
        }
        return seen_;
    }

  private:
    std::optional<platform::ChildProcess> child_;
    std::string seen_;
};

// A file that cannot be opened gives an empty vector, so the comparison in the test fails and
// shows what was expected.
std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Two daemon runs share one root: the first only registers the service, the second has to find it
// in the registry and start it unasked.
TEST(Controller, StartsAutomaticServicesInTheRootFolderAndKeepsItsDatabaseInTheRegistry) {
    Root root;
    const std::u16string name = u"QUIRAL VELDOR.NX drv";
    const std::string record = (root.path() / "record").string();
    {
        // The inner scope ends this daemon before the registry is read below, so those checks see
        // what outlives it.
        Daemon daemon;
        ASSERT_TRUE(daemon.started());
        auto manager = platform::ServiceManager::open(platform::service_manager_access::kAllAccess);
        ASSERT_EQ(manager.error, err::kSuccess);
        // Program and folder are quoted because either may hold blanks; splitting gives three
        // words: the program, the record folder and `run`.
        const std::u16string image =
            platform::utf8ToUtf16("\"" + std::string(QUIRAL_TEST_SERVICE) + "\" \"" + record + "\" run");
        auto service =
            manager.value.createService({name, u"QUIRAL VELDOR.NX Virtual Driver Processing", image,
                                         platform::service_start::kAutomatic, platform::kServiceErrorNormal},
                                        platform::service_access::kAllAccess);
        ASSERT_EQ(service.error, err::kSuccess);
        EXPECT_EQ(service.value.setDescription(u"QUIRAL VELDOR.NX Virtual Driver Processing"), err::kSuccess);
        const platform::ServiceFailureAction restart{platform::service_action::kRestart, 100};
        EXPECT_EQ(
            service.value.setFailureActions({86400, u"Failure, You MUST reboot your PC", u"", {restart}}),
            err::kSuccess);
        // A second daemon on the same root refuses to start.
        platform::ChildOptions quiet;
        quiet.captureOutput = true;
        // The first daemon holds an exclusive lock on the root's lock file, so the second fails to
        // get it and exits with 1 before it opens the services.
        EXPECT_EQ(platform::runProgram(QUIRAL_SVCCTL_DAEMON, {}, quiet).exitCode, 1u);
    }

    const auto key =
        platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine)
            .open(u"SYSTEM\\CurrentControlSet\\Services\\" + name, platform::registry_access::kRead);
    ASSERT_EQ(key.error, err::kSuccess);
    EXPECT_EQ(key.value.getDword(u"Start").value, platform::service_start::kAutomatic);
    EXPECT_EQ(key.value.getString(u"Description").value, u"QUIRAL VELDOR.NX Virtual Driver Processing");
    EXPECT_EQ(key.value.getString(u"ImagePath", platform::registry_restrict::kExpandSz).error, err::kSuccess);
    const auto actions = key.value.queryValue(u"FailureActions");
    ASSERT_EQ(actions.error, err::kSuccess);
    EXPECT_EQ(actions.value.data.size(), 28u);  // the header and one action

    // Nothing in this test calls start, so the run recorded below can only come from this daemon's
    // automatic start.
    Daemon daemon;
    daemon.readUntil("automatic start of " + platform::utf16ToUtf8(name) + ": error 0");
    auto manager = platform::ServiceManager::open(platform::service_manager_access::kAllAccess);
    auto service = manager.value.openService(name, platform::service_access::kAllAccess);
    ASSERT_EQ(service.error, err::kSuccess);
    // Started without arguments, in the root folder, once it reports running.
    std::mutex lock;
    // Declared before the watch, whose callback refers to them, so they are destroyed after it.
    std::condition_variable changed;
    bool running = false;
    // The watch takes over the handle it is given, hence one of its own; `service` is still needed
    // to stop and remove the service.
    auto watched = manager.value.openService(name, platform::service_access::kQueryStatus);
    auto watch =
        platform::ServiceStatusWatch::start(std::move(watched.value), platform::service_notify::kRunning,
                                            [&](std::uint32_t, const platform::ServiceStatus&) {
                                                std::lock_guard held(lock);
                                                running = true;
                                                changed.notify_all();
                                            });
    ASSERT_EQ(watch.error, err::kSuccess);
    {
        std::unique_lock held(lock);
        // The predicate also covers a callback that came before the wait began; the limit turns a
        // missing report into a failure instead of a hang.
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(60), [&] { return running; }));
    }
    watch.value.reset();
    // Exactly one line: creating the service in the first daemon run did not start it.
    EXPECT_EQ(readLines(root.path() / "record" / "runs.txt"), std::vector<std::string>{"run /"});
    EXPECT_EQ(readLines(root.path() / "record" / "arguments.txt"),
              std::vector<std::string>{platform::utf16ToUtf8(name)});
    EXPECT_EQ(service.value.control(platform::service_control::kStop).error, err::kSuccess);
    EXPECT_EQ(service.value.remove(), err::kSuccess);
}

}  // namespace
