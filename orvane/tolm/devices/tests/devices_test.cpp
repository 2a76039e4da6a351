// ctest-labels: concurrency
#include "devices/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logcore/appender.h"
#include "logcore/logger.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
namespace access = platform::registry_access;
using devices::Device;
using devices::WebDevice;
using platform::RegistryKey;
using platform::RegistryRoot;

// A wait that reaches this limit returns false, so a condition that does not come true fails its
// test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing
// SetUp saves these into saved_ in this order and TearDown restores them by the same index. A
// setting that a test changes but that is absent here would leak into the tests after it.
const char* const kSettings[] = {"QUIRAL_SYSTEM_ROOT",      "QUIRAL_ELEVATED",
                                 "QUIRAL_FAKE_SERVICE_LOG", "QUIRAL_FAKE_SERVICE_PRODUCT",
                                 "QUIRAL_FAKE_SERVICE_ID",  "QUIRAL_FAKE_SERVICE_EXIT"};

std::u16string wide(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

// Turns "no error" into an empty string, so a table case can state success as "" and be compared
// in the same line as the failures.
std::string errorText(const winregistry::Status& error) {
    return error ? error->text() : "";
}

// Counts the update function's calls and lets a test wait for a condition that one of them makes true.
class Updates {
  public:
    // The returned function keeps a pointer to this object, so the object must outlive the store
    // that calls it. The fixture declares updates_ before store_ and resets store_ first in
    // TearDown.
    devices::UpdateCallback callback() {
        return [this] {
            // Counting under the mutex closes the gap between a waiter's check of its condition
            // and its going to sleep; a call landing there would otherwise be missed.
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }

    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // The condition runs with mutex_ held, once at the start and again after each wake-up, so one
    // that is already true returns at once. It gets the count as an argument because calling
    // count() inside it would lock the same mutex twice. Conditions also call the store, which
    // works only while the store does not hold a lock those calls need when it runs the callback.
    template <typename Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return condition(count_); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Keeps the messages of the manager's main logger.
class RecordingAppender final : public logcore::IAppender {
  public:
    void write(const logcore::Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(record.message);
        written_.notify_all();
    }
    // Waits until `count` lines equal `line`.
    bool waitFor(const std::string& line, std::size_t count) {
        // The count covers all lines since the recorder was made, not since this call: after a
        // successful wait for 1, waiting for 2 means one further occurrence.
        std::unique_lock lock(mutex_);
        return written_.wait_for(lock, kPatience, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
};

// The manager's main logger writing to a recorder for the test's lifetime.
struct RecordedLog {
    RecordedLog() : main(logcore::createLogger(0, logcore::kVerb5, logcore::NoneRecords::kWritten)) {
        // The old appenders must be read before they are replaced, or the destructor would have
        // nothing to put back and the recorder would go on collecting in later tests.
        previous = main.appenders();
        main.setAppenders({recorder});
    }
    ~RecordedLog() { main.setAppenders(previous); }

    std::shared_ptr<RecordingAppender> recorder = std::make_shared<RecordingAppender>();
    logcore::Logger& main;
    logcore::AppenderList previous;
};

// Each test (and each case of a table) has a product of its own, so its keys are its own: on Linux
// in a fresh system root, under Wine in the prefix's registry, removed afterwards. The fake service
// program is scripted through settings that it inherits. Elevated unless a test says otherwise.
class InstanceStore : public testing::Test {
  protected:
    // The process id and the test name together keep tests apart, even when several test processes
    // run at the same time on one registry or temporary folder.
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        base_ = "QuiralTest-" + std::to_string(platform::currentProcessId()) + "-" + name;
        // This has to come before the first setEnvironment below; otherwise TearDown would restore
        // the test's values. A setting that is unset is kept as an empty optional, distinct from
        // an empty string.
        for (const char* setting : kSettings)
            saved_.push_back(platform::getEnvironment(setting));
        folder_ = fs::temp_directory_path() /
                  ("devices-" + std::to_string(platform::currentProcessId()) + "-" + name);
        // Clears what an earlier process with the same id may have left, since process ids are
        // reused.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
#ifndef _WIN32
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder_ / "root"));
#endif
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        platform::setEnvironment("QUIRAL_FAKE_SERVICE_LOG", platform::utf8FromPath(folder_ / "runs.txt"));
        // Gives tests without a table their product, the bare base_. Tests with a table call
        // useProduct again for each case.
        useProduct("");
    }

    void TearDown() override {
        // The store goes first, so that its watcher is not still following keys while they are
        // deleted.
        store_.reset();
        // A test may have left this at "0", and the deletions below need write access to the
        // machine hive.
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        for (const std::string& product : products_)
            RegistryKey::root(RegistryRoot::kLocalMachine)
                .deleteTree(u"SOFTWARE\\QUIRAL\\" + wide(product) + u".drv");
        RegistryKey::root(RegistryRoot::kLocalMachine)
            .deleteKey(u"SOFTWARE\\QUIRAL");  // when no other is left
        for (std::size_t i = 0; i < saved_.size(); ++i)
            platform::setEnvironment(kSettings[i], saved_[i]);
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // fail a test that passed.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Starts over with the product `base_ + suffix`: no store, no runs logged.
    void useProduct(const std::string& suffix) {
        // The old store is dropped before the product changes, so its updates do not mix with
        // those of the next case.
        store_.reset();
        product_ = base_ + suffix;
        products_.push_back(product_);
        platform::setEnvironment("QUIRAL_FAKE_SERVICE_PRODUCT", product_);
        std::error_code ignored;
        fs::remove(folder_ / "runs.txt", ignored);
    }

    // The program inherits the settings when it starts, so a test calls this before the store call
    // that runs it. Without an id the setting becomes empty, which is enough for "-r", as that
    // takes its id from the argument.
    static void script(int exitCode, const std::string& id = {}) {
        platform::setEnvironment("QUIRAL_FAKE_SERVICE_EXIT", std::to_string(exitCode));
        platform::setEnvironment("QUIRAL_FAKE_SERVICE_ID", id);
    }

    // Ids are written with '#' because a backslash in a registry path would begin a further key
    // level.
    std::u16string instanceKey(const std::string& id) const {
        return devices::instancesKeyPath(product_) + u"\\" + wide(id);
    }

    // The key exists for a moment before its Name is set, so with a running watcher a test should
    // wait for the name, not just for a new entry. A failed ASSERT here leaves only this helper,
    // not the calling test.
    void makeInstance(const std::string& id, const std::string& name, const std::string& password = {}) {
        auto key = RegistryKey::root(RegistryRoot::kLocalMachine).create(instanceKey(id), access::kAllAccess);
        ASSERT_TRUE(key);
        ASSERT_EQ(key.value.setString(u"Name", wide(name)), 0u);
        ASSERT_EQ(key.value.setString(u"AdminPassword", wide(password)), 0u);
    }

    // Reads the registry directly, past the store's list, so a test can check the two separately.
    // A missing key gives nullopt, not an empty name.
    std::optional<std::string> storedName(const std::string& id) const {
        auto key = RegistryKey::root(RegistryRoot::kLocalMachine).open(instanceKey(id), access::kRead);
        if (!key) return std::nullopt;
        return platform::utf16ToUtf8(key.value.getString(u"Name").value);
    }

    // A store whose watcher has read the instances key (made first, as the service's first start
    // does): restarted, so that its first pass reports.
    devices::DeviceManager& start(const std::string& program = QUIRAL_FAKE_SERVICE) {
        // Without this key the watcher would first wait for its creation, and the wait below would
        // have no pass to see.
        RegistryKey::root(RegistryRoot::kLocalMachine)
            .create(devices::instancesKeyPath(product_), access::kRead);
        store_ = devices::NewDriverDeviceManager(product_, updates_.callback(), program);
        store_->LockRegistry();
        // Read between lock and unlock: taken after UnlockRegistry, the count could already
        // include the pass being waited for, and the wait would run to its limit.
        const int before = updates_.count();
        store_->UnlockRegistry();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(updates_.waitUntil([&](int count) { return count > before; }));
        return *store_;
    }

    template <typename Condition>
    bool waitUntil(Condition condition) {
        return updates_.waitUntil(condition);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const Device& device : store_->GetAllDevices())
            all.push_back(device.Name);
        return all;
    }

    // A log file that does not exist gives an empty list, which is how the cases show that the
    // program was not started.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / "runs.txt");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string base_;
    std::string product_;
    std::vector<std::string> products_;
    fs::path folder_;
    std::vector<std::optional<std::string>> saved_;
    Updates updates_;
    std::unique_ptr<devices::DeviceManager> store_;
};

TEST_F(InstanceStore, AddRunsTheServiceProgramAndWritesTheNewKey) {
    // The path is absolute so that the store uses it as given; a relative one would resolve to the
    // program beside the manager.
    const std::string missing = platform::utf8FromPath(fs::absolute(folder_ / "no-such-program"));
    struct Case {
        const char* what;
        std::vector<std::string> existing;
        int exitCode;
        std::string program;
        std::string error;
        bool written;  // the new key holds the values
        std::vector<std::string> runs;
    };
    // Exit codes 0 and 2 both write the values, but 2 also returns an error. With 3 the fake
    // program has already created the key, yet the store leaves it without the record's values. A
    // name in use is refused before the program runs, hence its empty list of runs.
    const Case cases[] = {
        {"a new name", {}, 0, QUIRAL_FAKE_SERVICE, "", true, {"-a"}},
        {"a name in use", {"Studio"}, 0, QUIRAL_FAKE_SERVICE, "Device \"Studio\" already exist", false, {}},
        {"a failing program", {}, 1, QUIRAL_FAKE_SERVICE, "Faile to add Device \"Studio\"", false, {"-a"}},
        {"a restart needed",
         {},
         2,
         QUIRAL_FAKE_SERVICE,
         "Device \"Studio\" added, restart needed",
         true,
         {"-a"}},
        {"an exit code that is neither",
         {},
         3,
         QUIRAL_FAKE_SERVICE,
         "Faile to add Device \"Studio\"",
         false,
         {"-a"}},
        {"no program", {}, 0, missing, "Faile to add Device \"Studio\"", false, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useProduct("-" + std::to_string(index++));
        for (const std::string& name : c.existing)
            makeInstance("ROOT#OLD#" + name, name);
        // index was already raised by useProduct's argument, so the first case has the product
        // suffix "-0" and the id ROOT#MEDIA#0001.
        const std::string id = "ROOT#MEDIA#000" + std::to_string(index);
        script(c.exitCode, id);
        devices::DeviceManager& store = start(c.program);

        const Device record{"", "Studio", crypto::PasswordEncrypted("c2VjcmV0"), "a,b", 8080};
        const devices::Result<Device> added = store.AddDevice(record);
        EXPECT_EQ(errorText(added.error), c.error);
        EXPECT_EQ(runs(), c.runs);
        if (c.written) {
            // Read without waiting: the values must be in the key by the time AddDevice returns.
            // Only the list, checked further down, depends on the watcher.
            auto key = RegistryKey::root(RegistryRoot::kLocalMachine).open(instanceKey(id), access::kRead);
            ASSERT_TRUE(key);
            EXPECT_EQ(key.value.getString(u"Name").value, u"Studio");
            EXPECT_EQ(key.value.getString(u"AdminPassword").value, u"c2VjcmV0");
            EXPECT_EQ(key.value.getString(u"Groups").value, u"a,b");
            EXPECT_EQ(key.value.getDword(u"HttpPort").value, 8080u);
            // The id is the key's own name and is not stored again as a value inside it.
            EXPECT_EQ(key.value.queryValue(u"UUID").error, platform::registry_error::kFileNotFound);
            // The watcher takes the instance in with its values.
            EXPECT_TRUE(waitUntil([&](int) { return store.GetDevice(id).value.Name == "Studio"; }));
        } else {
            // Holds both when there is no key and when the program made one that did not get the
            // name, as with exit code 3.
            EXPECT_NE(storedName(id), std::optional<std::string>("Studio"));
        }
        if (!added.error) {
            Device expected = record;
            expected.UUID = id;  // without the line break the program printed
            EXPECT_EQ(added.value, expected);
        }
    }
}

TEST_F(InstanceStore, UpdateWritesTheKeyAndKeepsNamesUnique) {
    makeInstance("ROOT#1", "Alpha");
    makeInstance("ROOT#2", "Beta");
    devices::DeviceManager& store = start();
    struct Case {
        const char* what;
        Device record;
        std::string error;
    };
    // The cases share one store and build on each other: the second leaves ROOT#1 as "beta" with
    // g2 and 82, and that is what must survive the two refused updates after it. Names are
    // compared exactly, so "beta" may stand beside "Beta".
    const Case cases[] = {
        {"its own name", {"ROOT#1", "Alpha", {}, "g1", 81}, ""},
        {"a name that differs from another only in case", {"ROOT#1", "beta", {}, "g2", 82}, ""},
        {"another instance's name", {"ROOT#1", "Beta", {}, "g3", 83}, "Device \"Beta\" already exist"},
        {"an id that is not in the list", {"ROOT#9", "Gamma", {}, "", 0}, "Device \"Gamma\" not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Device before = store.GetDevice("ROOT#1").value;
        const devices::Result<Device> updated = store.UpdateDevice(c.record);
        EXPECT_EQ(errorText(updated.error), c.error);
        const Device expected = c.error.empty() ? c.record : before;
        // The list is checked with no wait, so UpdateDevice itself must change it together with
        // the key, not leave that to the watcher.
        EXPECT_EQ(store.GetDevice("ROOT#1").value, expected);
        EXPECT_EQ(storedName("ROOT#1"), expected.Name);
    }
}

TEST_F(InstanceStore, ThePageFormsHideThePasswordAndKeepItWithTheMarker) {
    makeInstance("ROOT#1", "Alpha", "c3RvcmVk");
    makeInstance("ROOT#2", "Beta");
    devices::DeviceManager& store = start();
    const std::vector<WebDevice> forms = store.GetAllWebDevices();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0].AdminPassword.MarshalText(), crypto::hiddenPasswordMarker);
    EXPECT_EQ(forms[1].AdminPassword.MarshalText(), "");

    struct Case {
        const char* what;
        std::string sent;
        std::string stored;
    };
    const Case cases[] = {
        {"the marker keeps the password", std::string(crypto::hiddenPasswordMarker), "c3RvcmVk"},
        {"a new stored secret replaces it", "bmV3", "bmV3"},
        {"an empty one removes it, so that the shared one applies", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the same stored secret back before each case, because the case before may have
        // replaced or removed it.
        ASSERT_FALSE(
            store.UpdateDevice({"ROOT#1", "Alpha", crypto::PasswordEncrypted("c3RvcmVk"), "", 0}).error);
        const WebDevice form{"ROOT#1", "Renamed", crypto::WebPasswordEncryptedHidden(c.sent), "g", 90};
        const devices::Result<WebDevice> updated = store.UpdateWebDevice(form);
        ASSERT_FALSE(updated.error) << errorText(updated.error);
        // The expected form is built from the secret that ends up stored, not from what was sent:
        // the marker goes in and c3RvcmVk is expected back.
        EXPECT_EQ(updated.value,
                  (WebDevice{"ROOT#1", "Renamed", crypto::WebPasswordEncryptedHidden(c.stored), "g", 90}));
        EXPECT_EQ(store.GetDevice("ROOT#1").value.AdminPassword.value(), c.stored);
    }
    const WebDevice unknown{"ROOT#9", "Nobody", {}, "", 0};
    const devices::Result<WebDevice> missing = store.UpdateWebDevice(unknown);
    // This error names the id, whereas UpdateDevice names the record's Name for an unknown id. The
    // form comes back unchanged.
    EXPECT_EQ(errorText(missing.error), "Device \"ROOT#9\" not found");
    EXPECT_EQ(missing.value, unknown);
}

TEST_F(InstanceStore, RemoveRunsTheServiceProgramWithTheIdAsOneArgument) {
    // Spaces, '&' and quotes would split or alter the argument if it were quoted wrongly. The fake
    // program joins its arguments with '|', so an id broken in two would show as an extra '|' in
    // the log.
    const std::string id = "ROOT#MEDIA#0001 a&b \"c\"";
    struct Case {
        const char* what;
        std::string removed;
        int exitCode;
        std::string error;
        std::vector<std::string> runs;
        bool gone;
    };
    const Case cases[] = {
        {"an id that is not in the list", "ROOT#NONE", 0, "Device \"ROOT#NONE\" not found", {}, false},
        {"a removal", id, 0, "", {"-r|" + id}, true},
        {"a removal that needs a restart", id, 2, "", {"-r|" + id}, true},
        {"a failing program", id, 1, "Faile to remove Device \"Studio\"", {"-r|" + id}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useProduct("-" + std::to_string(index++));
        makeInstance(id, "Studio");
        devices::DeviceManager& store = start();
        script(c.exitCode);
        EXPECT_EQ(errorText(store.RemoveDevice(c.removed)), c.error);
        EXPECT_EQ(runs(), c.runs);
        // A removed instance leaves the list only when the watcher sees its key gone, so this has
        // to wait. Where nothing was removed, the count can be checked at once.
        if (c.gone)
            EXPECT_TRUE(waitUntil([&](int) { return store.GetDevicesCount() == 0; }));
        else
            EXPECT_EQ(store.GetDevicesCount(), 1);
    }
}

TEST_F(InstanceStore, RemoveAllRunsTheProgramForEachInstanceInListOrder) {
    makeInstance("ROOT#1", "Alpha");
    makeInstance("ROOT#2", "Beta");
    devices::DeviceManager& store = start();
    script(0);
    // Taken before the removal, so the wait below also demands an update that came after it, not
    // just an empty list.
    const int before = updates_.count();
    EXPECT_FALSE(store.RemoveAllDevices());
    EXPECT_EQ(runs(), (std::vector<std::string>{"-r|ROOT#1", "-r|ROOT#2"}));
    EXPECT_TRUE(waitUntil([&](int count) { return count > before && store.GetDevicesCount() == 0; }));

    makeInstance("ROOT#3", "Gamma");
    ASSERT_TRUE(waitUntil([&](int) { return names() == std::vector<std::string>{"Gamma"}; }));
    // With exit code 1 the fake program deletes nothing, so the error has to name the instance
    // whose removal failed.
    script(1);
    EXPECT_EQ(errorText(store.RemoveAllDevices()), "Faile to remove Device \"Gamma\"");
}

TEST_F(InstanceStore, TheListFollowsTheSubkeysInTheOrderTheyCame) {
    makeInstance("ROOT#A", "A");
    devices::DeviceManager& store = start();
    makeInstance("ROOT#B", "B");
    ASSERT_TRUE(waitUntil([&](int) { return names() == std::vector<std::string>{"A", "B"}; }));
    makeInstance("ROOT#C", "C");
    ASSERT_TRUE(waitUntil([&](int) { return names() == std::vector<std::string>{"A", "B", "C"}; }));
    ASSERT_EQ(RegistryKey::root(RegistryRoot::kLocalMachine).deleteTree(instanceKey("ROOT#B")), 0u);
    // Waiting for B to leave matters: if it were deleted and made again between two passes, the
    // watcher might see no change and B could keep its old place. Once its removal is seen, it
    // comes back at the end.
    ASSERT_TRUE(waitUntil([&](int) { return names() == std::vector<std::string>{"A", "C"}; }));
    makeInstance("ROOT#B", "B");
    EXPECT_TRUE(waitUntil([&](int) { return names() == std::vector<std::string>{"A", "C", "B"}; }));

    struct Lookup {
        int position;
        std::string error;
    };
    // Three instances are listed, so positions 0 to 2 are valid, and -1 and 3 lie just outside on
    // either side.
    for (const Lookup& l :
         {Lookup{-1, "Device at -1 not found"}, Lookup{3, "Device at 3 not found"}, Lookup{2, ""}})
        EXPECT_EQ(errorText(store.GetDeviceAt(l.position).error), l.error) << l.position;
    EXPECT_EQ(store.GetDeviceAt(2).value.UUID, "ROOT#B");
    EXPECT_EQ(store.GetDeviceDriverIdx("ROOT#C").value, 1);
    // Ids are matched with case, so "root#c" does not find ROOT#C; the failed lookup returns -1
    // along with the error.
    const devices::Result<int> unknown = store.GetDeviceDriverIdx("root#c");
    EXPECT_EQ(unknown.value, -1);
    EXPECT_EQ(errorText(unknown.error), "Device \"root#c\" not found");
}

TEST_F(InstanceStore, AWatcherWaitsForTheKeysCreationAndThenReports) {
    const std::string waiting =
        "WatchRegistry waiting for " + platform::utf16ToUtf8(devices::instancesKeyPath(product_));
    RecordedLog log;
    // Made directly, since start() would create the key whose absence this test needs. The
    // recorder is in place before it, so the waiting line cannot be missed.
    store_ = devices::NewDriverDeviceManager(product_, updates_.callback(), QUIRAL_FAKE_SERVICE);
    ASSERT_TRUE(log.recorder->waitFor(waiting, 1));

    // Stopping a watcher that waits for the key ends it at once.
    auto other = devices::NewDriverDeviceManager(product_, nullptr, QUIRAL_FAKE_SERVICE);
    // The first such line came from store_, so the second shows that this store's watcher has also
    // reached its wait before it is stopped.
    ASSERT_TRUE(log.recorder->waitFor(waiting, 2));
    other.reset();

    // Creating the instance also creates the missing instances key above it, which is what the
    // waiting watcher is released by.
    makeInstance("ROOT#1", "Alpha");
    EXPECT_TRUE(
        waitUntil([&](int count) { return count > 0 && names() == std::vector<std::string>{"Alpha"}; }));
}

TEST_F(InstanceStore, WithoutAdministratorRightsTheInstanceKeysAreReadOnly) {
    makeInstance("ROOT#1", "Alpha");
    // Set only after makeInstance, which needs write access itself.
    platform::setEnvironment("QUIRAL_ELEVATED", "0");
    devices::DeviceManager& store = start();

    const devices::Result<Device> updated = store.UpdateDevice({"ROOT#1", "Renamed", {}, "", 0});
    ASSERT_TRUE(updated.error);
    EXPECT_EQ(updated.error->code(), platform::registry_error::kAccessDenied);
    EXPECT_EQ(store.GetDevice("ROOT#1").value.Name, "Alpha") << "what the key holds";

    // Exit code 0 is scripted, so the failure comes from the fake program being refused the key
    // and ending with 1 by itself.
    script(0, "ROOT#2");
    EXPECT_EQ(errorText(store.AddDevice({"", "Beta", {}, "", 0}).error), "Faile to add Device \"Beta\"");
}

TEST_F(InstanceStore, LogLinesMaskThePassword) {
    RecordedLog log;
    makeInstance("ROOT#1", "Alpha");
    devices::DeviceManager& store = start();
    script(0, "ROOT#2");
    store.AddDevice({"", "Beta", crypto::PasswordEncrypted("U0VDUkVU"), "", 0});
    store.UpdateDevice({"ROOT#1", "Alpha", crypto::PasswordEncrypted("U0VDUkVU"), "", 0});

    int masked = 0;
    for (const std::string& line : log.recorder->lines()) {
        EXPECT_EQ(line.find("U0VDUkVU"), std::string::npos) << line;
        masked += line.find("********") != std::string::npos ? 1 : 0;
    }
    // One masked line from AddDevice and one from UpdateDevice; the loop alone would also pass if
    // neither call logged its record.
    EXPECT_EQ(masked, 2);
}

TEST(ServiceProgram, IsFoundBesideTheManagerUnlessGivenWithAnAbsolutePath) {
    const fs::path folder = platform::programFolder().value();
    const fs::path absolute = fs::absolute(fs::path("elsewhere") / "service");
    struct Case {
        std::string configured;
        fs::path expected;
    };
    // Empty and relative settings all lead to the program in the manager's folder, and one ending
    // in ".exe" still gives the platform's own program name. Only the absolute path is kept, and
    // it need not exist.
    const Case cases[] = {
        {"", folder / devices::serviceProgramName()},
        {"./" + devices::serviceProgramName(), folder / devices::serviceProgramName()},
        {"./VELDOR Virtual Audio Service.exe", folder / devices::serviceProgramName()},
        {platform::utf8FromPath(absolute), absolute},
    };
    // The expected path is normalised because the comparison is by path elements, where a leftover
    // "." would count as a difference.
    for (const Case& c : cases)
        EXPECT_EQ(devices::resolveServiceProgram(c.configured), c.expected.lexically_normal())
            << c.configured;
    EXPECT_EQ(devices::serviceProgramName(),
              "VELDOR Virtual Audio Service" + std::string(platform::kProgramSuffix));
}

}  // namespace
