// The maintenance operations "-D", "-a" and "-r" against a stand-in daemon of the test's own.

#include "audioservice/device_setup.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "audioservice/instance_watcher.h"
#include "vdriver_daemon.h"

namespace {

namespace fs = std::filesystem;
namespace exit_code = audioservice::setup_exit;
namespace rights = platform::registry_access;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// signed char gives for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Drives the setup operations directly and keeps what they log, print and report as errors in
// memory. setup_ holds pointers to out_ and err_ and its log callback captures this, so all of
// them must stay members of the same fixture object.
class DeviceSetup : public VdriverDaemonTest {
  protected:
    void SetUp() override {
        VdriverDaemonTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before folder_ and location_ are used.
        if (IsSkipped() || HasFatalFailure()) return;
        setup_.log = [this](int severity, std::string_view message) {
            records_.emplace_back(severity, message);
        };
        setup_.out = &out_;
        setup_.err = &err_;
        setup_.packageFolder = folder_ / "package";
        setup_.location = location_;
        fs::create_directories(setup_.packageFolder);
        fs::copy_file(platform::pathFromUtf8(QUIRAL_VDRIVER_INF_FIXTURE),
                      setup_.packageFolder / "VirtualAudioVeldor.inf");
    }

    // Both the severity and the whole text must match; a record that merely contains the text does
    // not count.
    bool logged(int severity, std::string_view text) const {
        return std::find(records_.begin(), records_.end(), std::pair<int, std::string>(severity, text)) !=
               records_.end();
    }
    // Severities count downwards: a lower number is more serious, so anything at or below kError
    // is an error.
    bool anyError() const {
        return std::any_of(records_.begin(), records_.end(),
                           [](const auto& r) { return r.first <= logcore::kError; });
    }
    // Gives the failure messages of the tests something to show; it is empty when no error was
    // logged.
    std::string firstError() const {
        for (const auto& r : records_)
            if (r.first <= logcore::kError) return r.second;
        return {};
    }

    std::u16string instancesPath() const { return location_.companyKey + u"\\VELDOR.NX.drv\\instances"; }
    bool hasKey(const std::string& instanceId) const {
        return bool(hive().open(instancesPath() + u"\\" + platform::utf8ToUtf16(instanceId), rights::kRead));
    }
    // ASSERT_TRUE leaves only this helper, so after a failure the calling test still runs on.
    void makeKey(const std::string& instanceId) const {
        ASSERT_TRUE(
            hive().create(instancesPath() + u"\\" + platform::utf8ToUtf16(instanceId), rights::kAllAccess));
    }
    fs::path folderOf(const std::string& instanceId) const { return location_.storageRoot / instanceId; }
    // The nested file makes the folder non-empty, so removing it has to be recursive to succeed.
    void makeFolder(const std::string& instanceId) const {
        fs::create_directories(folderOf(instanceId) / "web");
        std::ofstream(folderOf(instanceId) / "web" / "state.json") << "{}";
    }

    bool promptShown() const {
        const auto records = control().records();
        return std::find(records.begin(), records.end(), "prompt shown") != records.end();
    }

    // "-a" after "-D": the instance id it printed.
    std::string addInstance() {
        // Each call installs first, so a second call in the same test meets a driver that is
        // already there and still expects kDone. EXPECT is used because the ASSERT macros need a
        // function that returns void.
        EXPECT_EQ(audioservice::InstallVirtualDriver(setup_), exit_code::kDone);
        EXPECT_EQ(audioservice::AddVirtualDevice(setup_), exit_code::kDone);
        std::string id = out_.str();
        // Emptying the stream keeps the ids of successive calls apart and lets a test check later
        // that nothing more was printed.
        out_.str({});
        EXPECT_FALSE(id.empty());
        // Drops the newline after the printed id. The guard matters because pop_back on an empty
        // string is undefined.
        if (!id.empty()) id.pop_back();
        return id;
    }

    // The printed id uses '#' where the device id uses a backslash: ROOT#MEDIA#9999 becomes
    // ROOT\MEDIA\9999.
    static std::string deviceIdOf(std::string instanceId) {
        std::replace(instanceId.begin(), instanceId.end(), '#', '\\');
        return instanceId;
    }

    audioservice::DeviceSetup setup_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::vector<std::pair<int, std::string>> records_;
};

TEST_F(DeviceSetup, InstallingTheDriverTwiceFindsItAlreadyThere) {
    EXPECT_EQ(audioservice::InstallVirtualDriver(setup_), exit_code::kDone);
    EXPECT_FALSE(anyError()) << firstError();
    EXPECT_EQ(audioservice::InstallVirtualDriver(setup_), exit_code::kDone);
    EXPECT_TRUE(logged(logcore::kInfo, "The installed driver is already same or newer"));
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(promptShown());
}

TEST_F(DeviceSetup, APackagePathOfTheSystemsLimitIsRefused) {
    // With a folder_ of 40 bytes this adds 220 letters, and the separator brings the path to 261
    // before any inf name. The subtraction is unsigned, so folder_ must not be longer than 260
    // bytes.
    setup_.packageFolder = folder_ / std::string(260 - platform::utf8FromPath(folder_).size(), 'p');
    EXPECT_EQ(audioservice::InstallVirtualDriver(setup_), exit_code::kFailed);
    // The install refuses the path without logging anything, so the record checked further down
    // can only come from the add.
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(audioservice::AddVirtualDevice(setup_), exit_code::kFailed);
    EXPECT_TRUE(logged(logcore::kError, "Inf full path is too long"));
    EXPECT_EQ(out_.str(), "");
}

TEST_F(DeviceSetup, AddingPrintsTheInstanceIdAndMakesItsKey) {
    const std::string id = addInstance();
    EXPECT_FALSE(anyError()) << firstError();
    EXPECT_EQ(id.find('\n'), std::string::npos);
    // The id serves as a single registry key name, and a backslash in it would split it into
    // nested keys.
    EXPECT_EQ(id.find('\\'), std::string::npos);
    const vdriver::NodeInfo node = control().nodeInfo(deviceIdOf(id));
    ASSERT_EQ(node.error, 0u) << id;
    EXPECT_TRUE(node.bound);
    // The instance that the watcher will see for the device is the one just printed.
    EXPECT_EQ(platform::utf16ToUtf8(
                  audioservice::InstanceIdFromInterfacePath(platform::utf8ToUtf16(node.interfacePath))),
              id);
    EXPECT_TRUE(hasKey(id));
    EXPECT_EQ(err_.str(), "");
}

TEST_F(DeviceSetup, AFailedAddLeavesNoNodeForALaterInstallToBringUp) {
    // Without "-D" the store has no driver for the node.
    EXPECT_EQ(audioservice::AddVirtualDevice(setup_), exit_code::kFailed);
    EXPECT_EQ(out_.str(), "");
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(firstError().rfind("DiInstallDevice failed: ", 0), 0u) << firstError();
    EXPECT_EQ(audioservice::InstallVirtualDriver(setup_), exit_code::kDone);
    const platform::InterfaceList present =
        platform::presentInterfaces(platform::kVirtualAudioInterfaceClass);
    // An empty interface list still holds its terminating null, hence a size of 1 and not 0. A
    // node left behind by the failed add would have been given the driver by this install and
    // would appear here.
    EXPECT_EQ(present.buffer.size(), 1u) << "an orphan node came to life";
}

TEST_F(DeviceSetup, RemovingOneTakesItsOwnKeyAndFolderWhateverTheCaseTyped) {
    const std::string id = addInstance();
    const std::string other = addInstance();
    makeFolder(id);
    makeFolder(other);
    EXPECT_EQ(audioservice::RemoveVirtualDevice(setup_, platform::utf8ToUtf16(lower(id))), exit_code::kDone);
    EXPECT_FALSE(anyError()) << firstError();
    // The record carries the id as it was printed, not in the lower case that was passed in.
    EXPECT_TRUE(logged(logcore::kVerb, "Removing device " + deviceIdOf(id)));
    EXPECT_EQ(control().nodeInfo(deviceIdOf(id)).error, platform::device_error::kNoSuchDevinst);
    EXPECT_FALSE(hasKey(id));
    EXPECT_FALSE(fs::exists(folderOf(id)));
    // The other instance stays whole.
    EXPECT_EQ(control().nodeInfo(deviceIdOf(other)).error, 0u);
    EXPECT_TRUE(hasKey(other));
    EXPECT_TRUE(fs::exists(folderOf(other) / "web" / "state.json"));
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(DeviceSetup, AnIdOfNoPresentDeviceFailsAndKeepsItsKeyAndFolder) {
    const std::string id = addInstance();
    // The first four arguments are well formed but match no device. "al", "allx" and "All" show
    // that the keyword must be exactly "all", in lower case, although instance ids match in any
    // case. The last three contain ".." and are rejected as invalid.
    struct Case {
        std::string argument;
        std::string record;
    };
    for (const Case& c :
         {Case{"ROOT#MEDIA#9999", "Did not find the Device ROOT\\MEDIA\\9999 to remove"},
          Case{"al", "Did not find the Device al to remove"},
          Case{"allx", "Did not find the Device allx to remove"},
          Case{"All", "Did not find the Device All to remove"},
          Case{id + "/..", "Invalid instance id " + id + "/.."}, Case{"..", "Invalid instance id .."},
          Case{"ROOT#MEDIA#..#x", "Invalid instance id ROOT#MEDIA#..#x"}}) {
        // A key and a folder are made for each bad argument, so that a removal which went ahead
        // wrongly would have something to delete.
        makeKey(c.argument);
        makeFolder(c.argument);
        records_.clear();
        EXPECT_EQ(audioservice::RemoveVirtualDevice(setup_, platform::utf8ToUtf16(c.argument)),
                  exit_code::kFailed)
            << c.argument;
        EXPECT_TRUE(logged(logcore::kError, c.record)) << c.argument << ": " << firstError();
        // The parent is the storage root. Taken as a folder name, id + "/.." would lead to the
        // root itself and ".." to the folder above it, so deleting either would take the root
        // away.
        EXPECT_TRUE(fs::exists(folderOf(id).parent_path())) << c.argument;
    }
    EXPECT_EQ(control().nodeInfo(deviceIdOf(id)).error, 0u);
    EXPECT_TRUE(hasKey(id));
    EXPECT_TRUE(hasKey("ROOT#MEDIA#9999"));
    EXPECT_TRUE(fs::exists(folderOf("ROOT#MEDIA#9999") / "web" / "state.json"));
    EXPECT_EQ(out_.str(), "");
}

TEST_F(DeviceSetup, RemovingAllTakesEveryNodeKeyAndFolder) {
    const std::string first = addInstance();
    const std::string second = addInstance();
    // Together with its folder below, this is a leftover that no device lookup would find, so
    // "all" has to clear keys and folders on their own account.
    makeKey("ROOT#MEDIA#0077");  // a key without a device
    makeFolder(first);
    makeFolder("ROOT#MEDIA#0077");
    // A plain file in the root belongs to no instance and must survive.
    std::ofstream(location_.storageRoot / "keep.txt") << "stays";

    EXPECT_EQ(audioservice::RemoveVirtualDevice(setup_, u"all"), exit_code::kDone);
    EXPECT_FALSE(anyError()) << firstError();
    // This record is expected even though two devices have just been removed.
    EXPECT_TRUE(logged(logcore::kVerb, "No device to remove"));
    for (const std::string& id : {first, second})
        EXPECT_EQ(control().nodeInfo(deviceIdOf(id)).error, platform::device_error::kNoSuchDevinst) << id;
    const auto instances = hive().open(instancesPath(), rights::kRead);
    // The instances key itself must remain; only its subkeys go.
    ASSERT_TRUE(instances);
    EXPECT_EQ(instances.value.queryInfo().value.subKeys, 0u);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(location_.storageRoot))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"keep.txt"});

    // Again, with nothing present and no storage root at all.
    fs::remove_all(location_.storageRoot);
    // Without this the record from the first run would satisfy the check below.
    records_.clear();
    EXPECT_EQ(audioservice::RemoveVirtualDevice(setup_, u"all"), exit_code::kDone);
    EXPECT_TRUE(logged(logcore::kVerb, "No device to remove"));
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
}

// A needed restart ends each operation with 2, and shows the prompt only without "-b".
enum class Operation {
    kInstall,
    kAdd,
    kRemove,
};
// prompt is both the setting given to the operation and the expected answer of promptShown().
struct RestartCase {
    Operation operation;
    bool prompt;
};

class DeviceSetupRestart : public DeviceSetup, public testing::WithParamInterface<RestartCase> {};

TEST_P(DeviceSetupRestart, EndsWithTwoAndPromptsOnlyWithoutB) {
    const RestartCase c = GetParam();
    setup_.restartPrompt = c.prompt;
    // No case leaves this value in place; it differs from the expected code, so a case that forgot
    // to set it would fail.
    int code = -1;
    switch (c.operation) {
        case Operation::kInstall:
            ASSERT_EQ(control().setRestartNeeded(true), 0u);
            code = audioservice::InstallVirtualDriver(setup_);
            EXPECT_EQ(out_.str(), "");
            break;
        case Operation::kAdd: {
            // A prompt during the preparation would leave a record and fail the case that expects
            // none, so this also proves that the first add needs no restart.
            setup_.restartPrompt = true;
            addInstance();  // a first node, so that the update of the driver has nothing to restart for
            setup_.restartPrompt = c.prompt;
            // Set only after the preparation, because addInstance expects kDone from both of its
            // steps.
            ASSERT_EQ(control().setRestartNeeded(true), 0u);
            code = audioservice::AddVirtualDevice(setup_);
            const std::string printed = out_.str();
            // addInstance cleared its own output, so the one line here is the second add's id: it
            // is printed even when a restart is needed.
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
            EXPECT_EQ(printed.back(), '\n');
            break;
        }
        case Operation::kRemove: {
            const std::string id = addInstance();
            // An open channel that nobody closes: the removal is refused until a restart.
            ASSERT_EQ(control().setRemovalWait(std::chrono::milliseconds(50)), 0u);
            std::uint32_t error = 0;
            const platform::ChannelHandle channel = platform::openChannel(
                platform::utf8ToUtf16(control().nodeInfo(deviceIdOf(id)).interfacePath + "\\Control"), error);
            ASSERT_NE(channel, platform::kNoChannel) << error;
            code = audioservice::RemoveVirtualDevice(setup_, platform::utf8ToUtf16(id));
            // The handle has to stay open until the removal has returned; closed earlier, it would
            // no longer hold the device.
            platform::closeChannel(channel);
            EXPECT_EQ(out_.str(), "");
            break;
        }
    }
    EXPECT_EQ(code, exit_code::kRestartNeeded);
    // Checked in both directions: the prompt must appear when allowed and stay away when not, with
    // the same exit code.
    EXPECT_EQ(promptShown(), c.prompt);
}

// Three operations, each with and without the prompt, give six cases.
INSTANTIATE_TEST_SUITE_P(
    Operations, DeviceSetupRestart,
    testing::Values(RestartCase{Operation::kInstall, true}, RestartCase{Operation::kInstall, false},
                    RestartCase{Operation::kAdd, true}, RestartCase{Operation::kAdd, false},
                    RestartCase{Operation::kRemove, true}, RestartCase{Operation::kRemove, false}));

}  // namespace
