#pragma once
// What the page's tests share: a recording instance store, the manager's log recorded, and the
// settings stores of a product of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret_key.h"
#include "crypto/secret_text_types.h"
#include "crypto/stored_secret.h"
#include "devices/devices.h"
#include "logcore/appender.h"
#include "logcore/logger.h"
#include "parameters/settings_store.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace page_test {

namespace fs = std::filesystem;

// A string copy of the marker, so that tests can join it into expected JSON and compare it with
// form values.
inline const std::string kMarker(crypto::hiddenPasswordMarker);

// The instance store at the page's boundary: a list it keeps in memory, with the store's texts,
// and the calls it took.
class RecordingDevices final : public devices::DeviceManager {
  public:
    std::vector<devices::Device> list;
    // In order of arrival. Reads, AddDevice and UpdateDevice leave no entry here.
    std::vector<std::string> calls;
    // While set, AddWebDevice fails with this text.
    std::optional<std::string> addFails;
    tolm::WebView* webview = nullptr;

    void SetWebView(tolm::WebView* view) override { webview = view; }
    std::vector<devices::Device> GetAllDevices() const override { return list; }
    int GetDevicesCount() const override { return static_cast<int>(list.size()); }
    devices::Result<devices::Device> GetDeviceAt(int position) const override {
        // Negative positions are refused before the cast to an unsigned index. With two entries, 0
        // and 1 are valid and 2 gives "Device at 2 not found".
        if (position < 0 || position >= GetDevicesCount())
            return {{}, winregistry::Error("Device at " + std::to_string(position) + " not found")};
        return {list[static_cast<std::size_t>(position)], {}};
    }
    devices::Result<devices::Device> GetDevice(const std::string& id) const override {
        for (const auto& device : list)
            if (device.UUID == id) return {device, {}};
        return {{}, winregistry::Error("Device \"" + id + "\" not found")};
    }
    devices::Result<int> GetDeviceDriverIdx(const std::string&) const override { return {-1, {}}; }
    std::vector<devices::WebDevice> GetAllWebDevices() const override {
        std::vector<devices::WebDevice> forms;
        for (const auto& device : list)
            forms.push_back(devices::toWeb(device));
        return forms;
    }
    // Echoes the record without storing it, as UpdateDevice does; the page's changes go through
    // the WebDevice forms of both.
    devices::Result<devices::Device> AddDevice(const devices::Device& record) override {
        return {record, {}};
    }
    devices::Result<devices::Device> UpdateDevice(const devices::Device& record) override {
        return {record, {}};
    }
    winregistry::Status RemoveDevice(const std::string& id) override {
        // Noted before the search, so an attempt on an unknown id is visible too.
        calls.push_back("RemoveDevice " + id);
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.UUID == id; });
        if (found == list.end()) return winregistry::Error("Device \"" + id + "\" not found");
        list.erase(found);
        return {};
    }
    winregistry::Status RemoveAllDevices() override {
        calls.push_back("RemoveAllDevices");
        list.clear();
        return {};
    }
    void LockRegistry() override { calls.push_back("LockRegistry"); }
    void UnlockRegistry() override { calls.push_back("UnlockRegistry"); }
    devices::Result<devices::WebDevice> AddWebDevice(const devices::WebDevice& form) override {
        calls.push_back("AddWebDevice " + form.Name);
        // The attempt is already noted, but the list stays as it was.
        if (addFails) return {form, winregistry::Error(*addFails)};
        devices::Device added = devices::fromWeb(form);
        // The id follows from the length before the append: two entries give id-3. Any UUID in the
        // form is overwritten.
        added.UUID = "id-" + std::to_string(list.size() + 1);
        list.push_back(added);
        return {devices::toWeb(added), {}};
    }
    devices::Result<devices::WebDevice> UpdateWebDevice(const devices::WebDevice& form) override {
        calls.push_back("UpdateWebDevice " + form.UUID);
        for (auto& device : list)
            if (device.UUID == form.UUID) {
                // Copied first because the next line replaces the whole record. A form that
                // carries the marker means the page sent back a password it never saw, so the
                // stored one is put back; any other text, even an empty one, replaces it.
                const auto password = device.AdminPassword;
                device = devices::fromWeb(form);
                if (form.AdminPassword.value() == kMarker) device.AdminPassword = password;
                return {devices::toWeb(device), {}};
            }
        return {form, winregistry::Error("Device \"" + form.Name + "\" not found")};
    }
};

// The manager's main logger writing to this recorder for the test's lifetime.
class RecordedLog final : public logcore::IAppender {
  public:
    // The appenders in use are remembered before they are replaced, so the destructor can put them
    // back.
    RecordedLog() : main_(logcore::createLogger(0, logcore::kVerb5, logcore::NoneRecords::kWritten)) {
        previous_ = main_.appenders();
        // The deleter does nothing because the recorder belongs to the test's scope; the logger
        // must not try to free it.
        main_.setAppenders({std::shared_ptr<logcore::IAppender>(this, [](logcore::IAppender*) {})});
    }
    ~RecordedLog() override { main_.setAppenders(previous_); }
    void write(const logcore::Record& record) override {
        // Watch threads of the stores write here while the test reads, so both sides take the
        // lock.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_string(record.severity) + " " + std::string(record.message));
    }
    // Returns a copy made under the lock, which the caller may filter while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    logcore::Logger& main_;
    logcore::AppenderList previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A product of the test's own (named after the test), its keys removed at the end: on Linux in a
// fresh system root, under Wine in the prefix's registry. Elevated; stored secrets take a fixed key
// from a file of the test's own. Both settings stores are open.
class TestStores {
  public:
    // The names come from the running test, so an object can be built only inside one. The process
    // id keeps runs side by side apart.
    TestStores() {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        product = "QuiralTest-" + std::to_string(platform::currentProcessId()) + "-" + name;
        // Saved before the first change below; the destructor restores by the same positions.
        saved_ = {platform::getEnvironment(platform::systemRootSetting),
                  platform::getEnvironment("QUIRAL_ELEVATED"),
                  platform::getEnvironment(crypto::secretKeyFileSetting)};
        folder = fs::temp_directory_path() /
                 ("bindings-" + std::to_string(platform::currentProcessId()) + "-" + name);
        // Clears what an earlier process with the same id may have left.
        fs::remove_all(folder);
        fs::create_directories(folder);
#ifndef _WIN32
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder / "root"));
#endif
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        std::ofstream key(folder / "stored-secret.key", std::ios::binary);
        // A fixed pattern, 3, 10, 17 and so on, cut to one byte each, so every run works with the
        // same key.
        for (int i = 0; i < 48; ++i)
            key.put(static_cast<char>(i * 7 + 3));
        // Closed here so that the bytes are in the file before anything reads the key.
        key.close();
        platform::setEnvironment(crypto::secretKeyFileSetting,
                                 platform::utf8FromPath(folder / "stored-secret.key"));
        // Opened only now, since the stores must find the root and elevation set above.
        auto sharedStore = parameters::NewParametersManager(product, {});
        // EXPECT lets the constructor finish; tests then assert that both pointers are set.
        EXPECT_FALSE(sharedStore.error) << sharedStore.error->text();
        auto userStore = parameters::NewUserParametersManager(product, {});
        EXPECT_FALSE(userStore.error) << userStore.error->text();
        shared = std::move(sharedStore.store);
        user = std::move(userStore.store);
    }

    ~TestStores() {
        // The stores are closed before their keys are deleted.
        shared.reset();
        user.reset();
        // This must come before the environment is restored: on Linux the keys are found through
        // the test's system root.
        for (auto hive : {platform::RegistryRoot::kLocalMachine, platform::RegistryRoot::kCurrentUser}) {
            platform::RegistryKey::root(hive).deleteTree(u"SOFTWARE\\QUIRAL\\" +
                                                         platform::utf8ToUtf16(product) + u".drv");
            platform::RegistryKey::root(hive).deleteKey(u"SOFTWARE\\QUIRAL");  // when no other is left
        }
        platform::setEnvironment(platform::systemRootSetting, saved_[0]);
        platform::setEnvironment("QUIRAL_ELEVATED", saved_[1]);
        platform::setEnvironment(crypto::secretKeyFileSetting, saved_[2]);
        std::error_code ignored;
        // With an error code the call doesn't throw, which a destructor must not do.
        fs::remove_all(folder, ignored);
    }
    // A copy would restore the environment and delete the folder a second time.
    TestStores(const TestStores&) = delete;
    TestStores& operator=(const TestStores&) = delete;

    std::string product;
    fs::path folder;
    std::unique_ptr<parameters::ParametersManager> shared;
    std::unique_ptr<parameters::UserParametersManager> user;

  private:
    std::array<std::optional<std::string>, 3> saved_;
};

}  // namespace page_test
