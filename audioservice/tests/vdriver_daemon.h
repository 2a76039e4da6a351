#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audioservice/configuration.h"
#include "platform/devices_standin.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "vdriver/control.h"

// A stand-in driver daemon of the test's own, named to the device layer while the test runs, and
// a configuration place of its own: Linux, a fresh system root (elevated, so the machine hive can
// be written); Windows, a key below the machine hive and a temporary storage root. Both go with
// the test.
class VdriverDaemonTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string unique = "svcdev-" + std::to_string(platform::currentProcessId()) + "-" +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(unique.begin(), unique.end(), '/', '-');  // a parameterised test's name: one folder
        folder_ = std::filesystem::temp_directory_path() / unique;
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
#ifdef _WIN32
        location_.hive = platform::RegistryRoot::kLocalMachine;
        location_.companyKey = u"SOFTWARE\\QuiralTests\\" + platform::utf8ToUtf16(unique);
        location_.storageRoot = folder_ / "QUIRAL" / "VELDOR.NX.drv";
        const auto probe = hive().create(location_.companyKey, platform::registry_access::kAllAccess);
        if (!probe) GTEST_SKIP() << "the machine hive refuses this test's key (error " << probe.error << ")";
        placedKey_ = true;
#else
        saved_.emplace_back(std::string(platform::systemRootSetting));
        saved_.emplace_back("QUIRAL_ELEVATED");
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder_ / "root"));
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        std::filesystem::create_directories(folder_ / "root" / "ProgramData");
        location_ = audioservice::ServiceConfigurationLocation();
#endif
        const std::string program = vdriver::daemonProgram();
        if (!std::filesystem::exists(program)) {
#ifdef _WIN32
            GTEST_SKIP()
                << "the Linux build's daemon " << program
                << " is not there: build the default preset first, or name it in QUIRAL_VDRIVER_DAEMON";
#else
            FAIL() << "no daemon program at " << program;
#endif
        }
        std::string reason;
        daemon_ = vdriver::DaemonProcess::start(program, reason, false, claimNumbers());
        ASSERT_TRUE(daemon_) << reason;
        saved_.emplace_back(std::string(platform::vdriver_wire::kAddressSetting));
        platform::setEnvironment(platform::vdriver_wire::kAddressSetting,
                                 platform::vdriver_wire::addressText(daemon_->address()));
        control_.emplace(daemon_->address());
    }

    void TearDown() override {
        control_.reset();
        daemon_.reset();
#ifdef _WIN32
        if (placedKey_) {
            hive().deleteTree(location_.companyKey);
            hive().deleteKey(u"SOFTWARE\\QuiralTests");  // when no other test's key is left
        }
#endif
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            platform::setEnvironment(it->name, it->value);
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }

    const vdriver::Control& control() const {
        return *control_;
    }

    // A bound node, as if the device had been added and installed; its device instance id.
    std::string addDevice() {
        std::string id;
        EXPECT_EQ(control().addDevice(id), 0u);
        return id;
    }

    std::u16string interfacePath(const std::string& id) const {
        return platform::utf8ToUtf16(control().nodeInfo(id).interfacePath);
    }

    platform::RegistryKey hive() const {
        return platform::RegistryKey::root(location_.hive);
    }

    std::filesystem::path folder_;
    audioservice::ConfigurationLocation location_;

  private:
#ifdef _WIN32
    // The pins' keys lie in the machine hive, named by the device's number: each test's daemon
    // numbers its devices in a block of its own, held by a lock for as long as the test runs.
    std::uint32_t claimNumbers() {
        for (std::uint32_t block = 1; block < 100; ++block) {
            auto lock =
                platform::SingleInstanceLock::create("quiral-vdriver-numbers-" + std::to_string(block));
            if (lock && lock->tryTake() == platform::SingleInstanceLock::Outcome::kTaken) {
                numbers_ = std::move(lock);
                return block * 100;
            }
        }
        ADD_FAILURE() << "no free block of device numbers";
        return 0;
    }
    std::optional<platform::SingleInstanceLock> numbers_;
#else
    // The test's own root holds its device keys.
    std::uint32_t claimNumbers() {
        return 0;
    }
#endif
    struct Saved {
        explicit Saved(std::string n) : name(std::move(n)), value(platform::getEnvironment(name)) {}
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved_;
    bool placedKey_ = false;
    std::unique_ptr<vdriver::DaemonProcess> daemon_;
    std::optional<vdriver::Control> control_;
};
