// ctest-labels: e2e
// The instance store with the real service program on the stand-in driver: "-a" makes the device
// node and its key, the store writes the record's values into the key and the watcher lists the
// instance; "-r" removes node and key, and the instance leaves the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "platform/wine.h"
#include "vdriver/control.h"

namespace {

namespace fs = std::filesystem;
using devices::Device;

constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing
constexpr const char* kProduct = "VELDOR.NX";         // the service's own product key

// Lets a test wait for a condition on the store that one of its refreshes makes true.
class Refreshes {
  public:
    devices::UpdateCallback callback() {
        return [this] {
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        };
    }
    template <typename Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, condition);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class StoreWithServiceProgram : public testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        if (!platform::runsUnderWine())
            GTEST_SKIP() << "the test would add devices to this machine's own service configuration";
#endif
        folder_ =
            fs::temp_directory_path() / ("devices-service-" + std::to_string(platform::currentProcessId()) +
                                         "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "work");
        fs::copy_file(platform::pathFromUtf8(QUIRAL_DRIVER_INF), folder_ / "work" / "VirtualAudioVeldor.inf");
#ifndef _WIN32
        Keep(std::string(platform::systemRootSetting), platform::utf8FromPath(folder_ / "root"));
#endif
        Keep("QUIRAL_ELEVATED", "1");
        const std::string program = vdriver::daemonProgram();
        if (!fs::exists(platform::pathFromUtf8(program)))
            GTEST_SKIP() << "no stand-in driver daemon at " << program << ": build the default preset first";
        std::string reason;
        daemon_ = vdriver::DaemonProcess::start(program, reason);
        ASSERT_TRUE(daemon_) << reason;
        Keep(std::string(platform::vdriver_wire::kAddressSetting),
             platform::vdriver_wire::addressText(daemon_->address()));
        control_.emplace(daemon_->address());
        // The manager runs the service program in its own working folder, which holds the driver package.
        previousFolder_ = fs::current_path();
        fs::current_path(folder_ / "work");
        ASSERT_EQ(Program({"-D"}), 0u) << "the driver package did not install";
        store_ = devices::NewDriverDeviceManager(kProduct, refreshes_.callback(), QUIRAL_SERVICE_PROGRAM);
    }

    void TearDown() override {
        store_.reset();
        if (!previousFolder_.empty()) fs::current_path(previousFolder_);
        control_.reset();
        daemon_.reset();
#ifdef _WIN32
        platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine)
            .deleteTree(u"SOFTWARE\\QUIRAL\\VELDOR.NX.drv");
#endif
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            platform::setEnvironment(it->first, it->second);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void Keep(const std::string& name, const std::string& value) {
        kept_.emplace_back(name, platform::getEnvironment(name));
        platform::setEnvironment(name, value);
    }

    static std::uint32_t Program(const std::vector<std::string>& arguments) {
        const platform::ProgramRun run = platform::runProgram(QUIRAL_SERVICE_PROGRAM, arguments);
        return run.error != 0 ? run.error : run.exitCode;
    }

    // The instance's record as the store lists it, once the watcher has read it.
    std::optional<Device> Listed(const std::string& id) const {
        const devices::Result<Device> found = store_->GetDevice(id);
        if (found.error) return std::nullopt;
        return found.value;
    }

    template <typename Condition>
    bool WaitUntil(Condition condition) {
        return refreshes_.waitUntil(condition);
    }

    static std::optional<platform::RegistryKey> InstanceKey(const std::string& id) {
        auto key = platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine)
                       .open(devices::instancesKeyPath(kProduct) + u"\\" + platform::utf8ToUtf16(id),
                             platform::registry_access::kRead);
        if (!key) return std::nullopt;
        return std::move(key.value);
    }

    // The driver's name of the node: the instance id with its separators.
    static std::string NodeOf(std::string id) {
        std::replace(id.begin(), id.end(), '#', '\\');
        return id;
    }

    bool NodeExists(const std::string& id) const {
        return control_->nodeInfo(NodeOf(id)).error == 0;
    }

    fs::path folder_;
    fs::path previousFolder_;
    std::unique_ptr<vdriver::DaemonProcess> daemon_;
    std::optional<vdriver::Control> control_;
    Refreshes refreshes_;
    std::unique_ptr<devices::DeviceManager> store_;
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

// One test: on Windows the service program keeps its instances in the machine hive's one place.
TEST_F(StoreWithServiceProgram, AddsUpdatesAndRemovesInstances) {
    const Device record{
        .UUID = {}, .Name = "Studio", .AdminPassword = {}, .Groups = "News,Live", .HttpPort = 40001};
    const devices::Result<Device> added = store_->AddDevice(record);
    ASSERT_FALSE(added.error) << added.error->text();
    const std::string id = added.value.UUID;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_of(" \r\n\\"), std::string::npos) << id;
    EXPECT_TRUE(NodeExists(id)) << id;

    ASSERT_TRUE(WaitUntil([&] {
        const auto entry = Listed(id);
        return entry && entry->Name == "Studio";
    })) << "the watcher never listed the new instance with its name";
    const Device listed = *Listed(id);
    EXPECT_EQ(listed.Groups, "News,Live");
    EXPECT_EQ(listed.HttpPort, 40001u);
    ASSERT_TRUE(InstanceKey(id));
    EXPECT_EQ(platform::utf16ToUtf8(InstanceKey(id)->getString(u"Name").value), "Studio");

    Device renamed = listed;
    renamed.Name = "On Air";
    const devices::Result<Device> updated = store_->UpdateDevice(renamed);
    ASSERT_FALSE(updated.error) << updated.error->text();
    EXPECT_EQ(platform::utf16ToUtf8(InstanceKey(id)->getString(u"Name").value), "On Air");

    EXPECT_FALSE(store_->RemoveDevice(id));
    EXPECT_TRUE(WaitUntil([&] { return store_->GetDevicesCount() == 0; }))
        << "the instance stayed in the list after its key went";
    EXPECT_FALSE(InstanceKey(id));
    EXPECT_FALSE(NodeExists(id));

    // A device that the system wants a restart for: the error, and the key still gets the values.
    ASSERT_EQ(control_->setRestartNeeded(true), 0u);
    const Device backup{.UUID = {}, .Name = "Backup", .AdminPassword = {}, .Groups = {}, .HttpPort = 40002};
    const devices::Result<Device> restart = store_->AddDevice(backup);
    ASSERT_TRUE(restart.error);
    EXPECT_EQ(restart.error->text(), "Device \"Backup\" added, restart needed");
    const std::string second = restart.value.UUID;
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(WaitUntil([&] {
        const auto entry = Listed(second);
        return entry && entry->Name == "Backup" && entry->HttpPort == 40002u;
    })) << "the instance was listed without its values";
}

}  // namespace
