// ctest-labels: concurrency
// The service operations against a real controller: on Linux the stand-in's daemon on a fresh
// system root, on Windows the system's (under Wine, Wine's). This program is also the service it
// installs: started with "--service", its main runs the command line with a processing run that
// records what it was asked for and waits for the stop event.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audioservice/program.h"
#include "audioservice/text.h"
#include "audioservice/win_service.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace state = platform::service_state;
using audioservice::ToUtf8;
using audioservice::ToWide;

constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing

// Where the service's runs are recorded: one line per processing run.
fs::path RecordFile() {
    // The test process and the service process each work this path out for themselves and must
    // arrive at the same file, so it rests on the system root or on the folder of the executable
    // they share, not on the current folder.
    if (const auto root = platform::systemRoot()) return *root / "service-runs.txt";
    return platform::pathFromUtf8(platform::executablePath()).parent_path() / "audioservice-service-runs.txt";
}

// Serves both roles of the program: in the test process it is the service object the command line
// operates on, in the service process the controller's events reach it. Stop and shutdown only set
// the stop event; the processing run in Run waits for it and then returns.
class CRecordingService final : public audioservice::CWinService {
  public:
    CRecordingService()
        : CWinService(
              std::u16string(audioservice::kServiceName), std::u16string(audioservice::kServiceDisplayName),
              std::u16string(audioservice::kServiceDisplayName), audioservice::ServiceFailureActions()) {}

    void OnStop() override { audioservice::StopEvent().set(); }
    void OnShutdown() override { audioservice::StopEvent().set(); }

    // Parses the arguments the service was started with through the same command line as a console
    // start, so the recorded level and eventLog are what the parser made of the stored text. The
    // words are joined with "|" to show where one argument ends: "-vvv" and "--event-log" become
    // "-vvv|--event-log".
    int Run(std::span<const std::u16string> arguments) override {
        std::string words;
        for (const auto& argument : arguments)
            words += (words.empty() ? "" : "|") + ToUtf8(argument);
        return audioservice::RunCommandLine(
            arguments, *this, [&](const audioservice::ProcessingRequest& request) {
                // Appending gives each start a line of its own, so the number of lines is the
                // number of processing runs since Clean removed the file.
                std::ofstream out(RecordFile(), std::ios::app);
                out << "level=" << request.level << " eventLog=" << request.eventLog << " args=" << words
                    << " folder=" << platform::utf8FromPath(fs::current_path()) << "\n";
                // Closed before the wait, so that the line is in the file from the start of the
                // run and does not depend on how the run ends.
                out.close();
                audioservice::StopEvent().wait();
                return 0;
            });
    }
};

// A missing file gives an empty list, since the stream fails to open and the first getline ends
// the loop. A test then sees zero runs instead of an error.
std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Captures the program's standard streams while the command line runs in this process.
Outcome RunProgram(const std::vector<std::string>& options) {
    // The first argument stands for the program name. The usage text compared in the tests is
    // built from the same words, so both places have to change together.
    std::vector<std::u16string> arguments{u"VELDOR Virtual Audio Service"};
    for (const auto& option : options)
        arguments.push_back(ToWide(option));
    CRecordingService service;
    std::ostringstream out;
    std::ostringstream err;
    // Both streams must have their own buffers back before this function returns, because the
    // string streams that replace them are locals.
    auto* savedOut = std::cout.rdbuf(out.rdbuf());
    auto* savedErr = std::cerr.rdbuf(err.rdbuf());
    Outcome outcome;
    // The operations under test never need the processing run here, as that belongs to the service
    // process. Reaching this callback fails the test, and 99 marks the exit code as well.
    outcome.code =
        audioservice::RunCommandLine(arguments, service, [](const audioservice::ProcessingRequest&) {
            ADD_FAILURE() << "the command line ran the processing path";
            return 99;
        });
    std::cout.rdbuf(savedOut);
    std::cerr.rdbuf(savedErr);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

platform::RegistryKey MachineHive() {
    return platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine);
}

std::u16string ServiceKey() {
    return std::u16string(audioservice::kServicesKey) + u"\\" + std::u16string(audioservice::kServiceName);
}

// The bytes of a text value as they were written. Windows (and Wine) count one zero more when the
// writer's buffer happens to hold one right after the text's end.
std::vector<std::uint8_t> WrittenBytes(std::vector<std::uint8_t> data) {
#ifdef _WIN32
    // Drops at most one UTF-16 unit: a stored "-v " read as 8 bytes with a zero unit at its end
    // becomes 6. On Windows a terminator that was really written compares equal too, so the exact
    // check for its absence is the one on Linux.
    if (data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0)
        data.resize(data.size() - 2);
#endif
    return data;
}

// The stored start arguments as bytes, or nothing when there is no value.
std::optional<std::vector<std::uint8_t>> StoredParameters() {
    // A missing service key and a missing value both give nullopt, so a test that expects no
    // arguments checks separately that the service is still there.
    auto key = MachineHive().open(ServiceKey(), platform::registry_access::kQueryValue);
    if (!key) return std::nullopt;
    auto value = key.value.queryValue(audioservice::kParametersValue);
    if (!value) return std::nullopt;
    return WrittenBytes(value.value.data);
}

// Low byte first, as the registry holds UTF-16 text, and with no terminating zero: "-v " gives the
// six bytes 2D 00 76 00 20 00.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

class ServiceOperationsTest : public ::testing::Test {
  protected:
    // Brings up a controller of the test's own on Linux, or takes the turn at the shared one on
    // Windows, then opens the manager and clears leftovers. A failed assertion in here skips the
    // test body, but TearDown still runs, which is why it checks what was really set up.
    void SetUp() override {
#ifdef _WIN32
        // Wine's dispatcher connects to the pipe of the service the manager started last: one
        // service test at a time, the platform's included.
        serial_ = ::CreateMutexW(nullptr, FALSE, L"Local\\QuiralServiceControlTests");
        ASSERT_NE(serial_, nullptr);
        const DWORD waited = ::WaitForSingleObject(serial_, INFINITE);
        // An abandoned mutex counts as taken: its last holder ended without releasing it, and
        // ownership has passed to this process. What that run left behind is removed by Clean.
        ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);
#else
        root_ = fs::temp_directory_path() / ("quiral-svcops-" + std::to_string(platform::currentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The old values are read before they are overwritten, and the new ones are set before the
        // daemon starts, because a child process receives the environment as it is at its start.
        savedRoot_ = platform::getEnvironment(platform::systemRootSetting);
        savedElevated_ = platform::getEnvironment("QUIRAL_ELEVATED");
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(root_));
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        platform::ChildOptions options;
        options.captureOutput = true;
        daemon_ = platform::ChildProcess::start(QUIRAL_SVCCTL_DAEMON, {}, options);
        ASSERT_TRUE(daemon_);
        std::string seen;
        // Output arrives in pieces of any size, so it is gathered and searched as a whole: "rea"
        // followed by "dy\n" still counts. Opening the manager has to wait for this line, since
        // nothing answers before the daemon is up.
        while (seen.find("ready\n") == std::string::npos) {
            auto part = daemon_->readOutput();
            ASSERT_TRUE(part) << "the daemon ended before it was ready";
            seen += *part;
        }
#endif
        auto manager = platform::ServiceManager::open(platform::service_manager_access::kAllAccess);
        ASSERT_TRUE(manager) << "error " << manager.error;
        manager_ = std::move(manager.value);
        Clean();
    }

    void TearDown() override {
        // Needs the controller and, on Linux, the test's system root, so it comes before the
        // daemon is stopped and the environment restored. On Windows it also precedes the release
        // of the mutex, so that the next test process finds no service of this one.
        Clean();
#ifdef _WIN32
        if (serial_ != nullptr) {
            ::ReleaseMutex(serial_);
            ::CloseHandle(serial_);
        }
#else
        if (daemon_) {
            const std::string stop = QUIRAL_SVCCTL_DAEMON;
            // The stop request is a second run of the daemon's program, made while the environment
            // still names this test's root. Waiting for the first process afterwards keeps the
            // folder from being removed under a running daemon.
            EXPECT_EQ(platform::runProgram(stop, std::vector<std::string>{"--stop"}).exitCode, 0u);
            daemon_->wait();
        }
        platform::setEnvironment(platform::systemRootSetting, savedRoot_);
        platform::setEnvironment("QUIRAL_ELEVATED", savedElevated_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
#endif
    }

    // No service, no event source, no record from an earlier run.
    void Clean() {
        if (auto service =
                manager_.openService(audioservice::kServiceName, platform::service_access::kAllAccess)) {
            // Waits only if the stop request was accepted; a service that is not running refuses
            // it and goes straight to removal. The order matters because Windows only marks a
            // running service for deletion, and its name would stay taken for the next install.
            if (service.value.control(platform::service_control::kStop)) WaitFor(state::kStopped);
            service.value.remove();
        }
        MachineHive().deleteTree(audioservice::GetEventSourceKeys());
        std::error_code ignored;
        fs::remove(RecordFile(), ignored);
    }

    // Waits until the service reports `wanted`.
    bool WaitFor(std::uint32_t wanted) {
        auto service =
            manager_.openService(audioservice::kServiceName, platform::service_access::kQueryStatus);
        if (!service) return false;
        std::mutex lock;
        std::condition_variable changed;
        bool seen = false;
        // The callback holds references to the three locals above, so the watch is declared after
        // them and is destroyed before them. The guard below comes later still, so the mutex is
        // already released when the watch goes.
        auto watch = platform::ServiceStatusWatch::start(std::move(service.value),
                                                         platform::service_notify::ofState(wanted),
                                                         [&](std::uint32_t, const platform::ServiceStatus&) {
                                                             std::lock_guard guard(lock);
                                                             seen = true;
                                                             changed.notify_all();
                                                         });
        if (!watch) return false;
        std::unique_lock guard(lock);
        // The predicate covers a report that arrives before the wait begins, as the flag stays
        // set. False means that 60 seconds passed without the wanted state.
        return changed.wait_for(guard, kPatience, [&] { return seen; });
    }

    // Zero stands for a service that cannot be opened or queried; it is not one of the
    // controller's states, so it cannot be mistaken for a stopped service.
    std::uint32_t CurrentState() {
        auto service =
            manager_.openService(audioservice::kServiceName, platform::service_access::kQueryStatus);
        if (!service) return 0;
        auto status = service.value.queryStatus();
        return status ? status.value.currentState : 0;
    }

    platform::ServiceManager manager_;
#ifdef _WIN32
    HANDLE serial_ = nullptr;
#else
    fs::path root_;
    std::optional<std::string> savedRoot_;
    std::optional<std::string> savedElevated_;
    std::optional<platform::ChildProcess> daemon_;
#endif
};

const std::string kSuccess = "Service Operation Successful\n";
const std::string kFailed = "Service Operation failed\n";

TEST_F(ServiceOperationsTest, InstallsRegistersItsSourceAndRunsWithTheStoredArguments) {
    const Outcome installed = RunProgram({"-vvv", "-e", "-I"});
    EXPECT_EQ(installed.code, 0);
    // The whole output is compared, which also fixes the order: the event source is registered
    // before the operation reports its success.
    EXPECT_EQ(installed.out, "EventLog registration success\n" + kSuccess);
    EXPECT_EQ(installed.err, "");
    ASSERT_TRUE(WaitFor(state::kRunning));

    auto key = MachineHive().open(ServiceKey(), platform::registry_access::kQueryValue);
    ASSERT_TRUE(key);
    const auto image = key.value.getString(
        u"ImagePath", platform::registry_restrict::kSz | platform::registry_restrict::kExpandSz);
    ASSERT_TRUE(image);
    EXPECT_EQ(ToUtf8(image.value), "\"" + platform::executablePath() + "\" --service");
    // The stored text is rebuilt from the parsed options, not copied: "-e" appears in its long
    // form, "-I" is left out, and each option is followed by a space. That makes 17 units, or 34
    // bytes.
    EXPECT_EQ(StoredParameters(), Utf16Bytes(u"-vvv --event-log "));  // no terminating zero
    auto source =
        MachineHive().open(audioservice::GetEventSourceKeys(), platform::registry_access::kQueryValue);
    ASSERT_TRUE(source);
    // The sum of the event types error (1), warning (2) and information (4).
    EXPECT_EQ(source.value.getDword(u"TypesSupported").value, 7u);
    const auto messages = source.value.queryValue(u"EventMessageFile");
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages.value.type, platform::registry_type::kExpandSz);
    // The expected length is 129 UTF-16 units, two bytes each, without a terminator.
    EXPECT_EQ(WrittenBytes(messages.value.data).size(), 129u * 2);

    // Installing again changes nothing and starts nothing.
    EXPECT_EQ(RunProgram({"-v", "-I"}).out, kSuccess);
    EXPECT_EQ(StoredParameters(), Utf16Bytes(u"-vvv --event-log "));
    EXPECT_EQ(RunProgram({"-S"}).out, kSuccess);  // running already

    EXPECT_EQ(RunProgram({"-K"}).out, kSuccess);
    // Read without waiting, so this also checks that "-K" returns only once the service has
    // stopped.
    EXPECT_EQ(CurrentState(), state::kStopped);
    EXPECT_EQ(RunProgram({"-K"}).out, kSuccess);  // stopped already
    const auto runs = ReadLines(RecordFile());
    // A single line shows that neither the second install nor "-S" on the running service began
    // another processing run.
    ASSERT_EQ(runs.size(), 1u);
    const std::string folder =
        platform::utf8FromPath(platform::pathFromUtf8(platform::executablePath()).parent_path());
    // The level in these tests is 4 plus the number of "-v" given, here 4 + 3 = 7. The folder
    // shows that the service works in its executable's folder, wherever the controller started it.
    EXPECT_EQ(runs[0], "level=7 eventLog=1 args=QUIRAL|VELDOR.NX|drv|-vvv|--event-log folder=" + folder);
}

TEST_F(ServiceOperationsTest, SetParametersRestartsARunningServiceWithTheNewArguments) {
    ASSERT_EQ(RunProgram({"-v", "-I"}).code, 0);
    ASSERT_TRUE(WaitFor(state::kRunning));
    // The running service read its arguments when it started, so new ones take effect only through
    // a restart. The second line of the record proves that it happened.
    EXPECT_EQ(RunProgram({"-vvv", "-P"}).out, kSuccess);
    ASSERT_TRUE(WaitFor(state::kRunning));
    EXPECT_EQ(StoredParameters(), Utf16Bytes(u"-vvv "));
    EXPECT_EQ(RunProgram({"-K"}).code, 0);
    // Six "-v" store none, and on a stopped service "-P" only writes.
    EXPECT_EQ(RunProgram({"-vvvvvv", "-P"}).out, kSuccess);
    EXPECT_EQ(StoredParameters(), std::nullopt);
    EXPECT_EQ(CurrentState(), state::kStopped);
    EXPECT_EQ(RunProgram({"-e", "-P"}).code, 0);
    EXPECT_EQ(StoredParameters(), Utf16Bytes(u"--event-log "));
    EXPECT_EQ(RunProgram({"-P"}).code, 0);
    // With no options to store, the value itself is gone and not left as an empty text, since an
    // empty value would compare as an empty list of bytes.
    EXPECT_EQ(StoredParameters(), std::nullopt);

    // A restart of a stopped service simply starts it. Its arguments were cleared just before,
    // which is why the third run is recorded at level 4 with no option words.
    EXPECT_EQ(RunProgram({"-R"}).out, kSuccess);
    ASSERT_TRUE(WaitFor(state::kRunning));
    EXPECT_EQ(RunProgram({"-U"}).out, kSuccess);
    EXPECT_FALSE(manager_.openService(audioservice::kServiceName, platform::service_access::kQueryStatus));
    const auto runs = ReadLines(RecordFile());
    // The three runs come from the install, the "-P" on the running service and the "-R". The "-P"
    // calls on the stopped service add none.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[0].starts_with("level=5 eventLog=0 args=QUIRAL|VELDOR.NX|drv|-v folder=")) << runs[0];
    EXPECT_TRUE(runs[1].starts_with("level=7 eventLog=0 args=QUIRAL|VELDOR.NX|drv|-vvv folder=")) << runs[1];
    EXPECT_TRUE(runs[2].starts_with("level=4 eventLog=0 args=QUIRAL|VELDOR.NX|drv folder=")) << runs[2];
}

// SetUp leaves no service installed, so the operations that need one have nothing to act on. The
// failure line goes to the error stream alone, and the exit code is 1.
TEST_F(ServiceOperationsTest, FailuresEndWithOneAndTheirLine) {
    const struct {
        std::vector<std::string> options;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-U"}, "", kFailed}, {{"-S"}, "", kFailed}, {{"-K"}, "", kFailed},
        {{"-P"}, "", kFailed}, {{"-G"}, "", kFailed},  // at a console, not started by the controller
        {{"-R"}, "", kFailed},
    };
    for (const auto& c : cases) {
        const Outcome outcome = RunProgram(c.options);
        EXPECT_EQ(outcome.code, 1) << c.options[0];
        EXPECT_EQ(outcome.out, c.out) << c.options[0];
        EXPECT_EQ(outcome.err, c.err) << c.options[0];
    }
    // With "-e" the source goes before the uninstall fails.
    ASSERT_TRUE(audioservice::RegisterServiceEventSource());
    const Outcome uninstalled = RunProgram({"-e", "-U"});
    EXPECT_EQ(uninstalled.code, 1);
    EXPECT_EQ(uninstalled.out, "EventLog unregistration done\n");
    EXPECT_FALSE(audioservice::IsEventSourceRegistered());
}

TEST_F(ServiceOperationsTest, TheCommandLineActsInTheOrderOfItsOptions) {
    const Outcome version = RunProgram({"-V", "-D"});
    EXPECT_EQ(version.code, 0);
    // The version line is the whole output, so "-D" after it has no effect.
    EXPECT_EQ(version.out, "1.0.0.13\n");
    const Outcome help = RunProgram({"-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, audioservice::UsageText("VELDOR Virtual Audio Service"));
    // A later operation replaces an earlier one.
    EXPECT_EQ(RunProgram({"-I", "-S"}).err, kFailed);
    EXPECT_FALSE(manager_.openService(audioservice::kServiceName, platform::service_access::kQueryStatus));
    // An error ends the run before any operation.
    const Outcome invalid = RunProgram({"-I", "-x"});
    EXPECT_EQ(invalid.code, 1);
    EXPECT_EQ(invalid.out, "");
    // Only the end of the text is compared, because the message begins with a prefix that this
    // test leaves open.
    EXPECT_TRUE(invalid.err.ends_with(": unknown option -- x\nInvalid command line parameter ?\n" +
                                      audioservice::UsageText("VELDOR Virtual Audio Service")))
        << invalid.err;
    EXPECT_FALSE(manager_.openService(audioservice::kServiceName, platform::service_access::kQueryStatus));
    const Outcome missing = RunProgram({"-r"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(
        missing.err.ends_with(": option requires an argument -- r\nInvalid command line parameter ?\n" +
                              audioservice::UsageText("VELDOR Virtual Audio Service")));
}

}  // namespace

int main(int argc, char** argv) {
    platform::startConsoleControl();
    // The installed image path is this executable with "--service", so the controller's start
    // lands here and never reaches the tests. The command line hands control to the service
    // object, whose Run parses the start arguments a second time with the recording callback.
    if (argc == 2 && std::string_view(argv[1]) == "--service") {
        audioservice::SetProgramName(ToWide(platform::executablePath()));
        CRecordingService service;
        const std::vector<std::u16string> arguments{ToWide(argv[0]), u"--service"};
        return audioservice::RunCommandLine(arguments, service, [](const audioservice::ProcessingRequest&) {
            return 1;  // the command line always names the operation
        });
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
