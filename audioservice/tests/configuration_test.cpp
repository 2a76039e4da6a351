/*
 * Checks how CConfiguration and its instance objects create, read and reload their registry
 * values, and what they do when keys vanish or writes are refused. The fixture gives each test its
 * own registry place and storage folder, and TearDown takes them away again. Tests change values
 * through handles of their own and then compare what the configuration objects return. On Linux
 * the place is set through process-wide environment settings, so two of these tests must not run
 * at the same time in one process.
 */
#include "audioservice/configuration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "platform/wine.h"

namespace {

namespace fs = std::filesystem;
namespace err = platform::registry_error;
namespace rights = platform::registry_access;
using audioservice::CConfiguration;
using audioservice::CRegistry;
using audioservice::RegistryError;
using platform::RegistryKey;

// The low byte comes first, as in a stored registry text: u"c" gives 63 00.
std::vector<std::uint8_t> utf16Bytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// A configuration place of the test's own. Linux: the service's own keys and storage root in a
// fresh system root, as an elevated run sees them. Windows: a key of the test below the machine
// hive and a temporary storage root, both removed afterwards.
class Configuration : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep runs that go on side by side apart. A folder left by
        // an earlier process with the same id is removed below.
        const std::string unique = "svcconfig-" + std::to_string(platform::currentProcessId()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = fs::temp_directory_path() / unique;
        fs::remove_all(folder_);
#ifdef _WIN32
        location_.hive = platform::RegistryRoot::kLocalMachine;
        location_.companyKey = u"SOFTWARE\\QuiralTests\\" + platform::utf8ToUtf16(unique);
        location_.storageRoot = folder_ / "QUIRAL" / "VELDOR.NX.drv";
        fs::create_directories(folder_);
        // A trial creation finds out whether the process may write here. If not, the test is
        // skipped while placed_ is still false, so TearDown leaves the registry alone.
        const auto probe = hive().create(location_.companyKey, rights::kAllAccess);
        if (!probe) GTEST_SKIP() << "the machine hive refuses this test's key (error " << probe.error << ")";
#else
        // Both settings are kept so that TearDown can put them back. An empty optional records
        // that a setting was absent.
        savedRoot_ = platform::getEnvironment(platform::systemRootSetting);
        savedElevated_ = platform::getEnvironment("QUIRAL_ELEVATED");
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder_));
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        fs::create_directories(folder_ / "ProgramData");  // the system's own folder, never the service's
        // Has to follow the settings above, because the default location is derived from the
        // system root they name.
        location_ = audioservice::ServiceConfigurationLocation();
#endif
        placed_ = true;
    }

    void TearDown() override {
        if (placed_) {
#ifdef _WIN32
            hive().deleteTree(location_.companyKey);
            hive().deleteKey(u"SOFTWARE\\QuiralTests");  // when no other test's key is left
#else
            platform::setEnvironment("QUIRAL_ELEVATED", savedElevated_);
            platform::setEnvironment(platform::systemRootSetting, savedRoot_);
#endif
        }
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    RegistryKey hive() const {
        return RegistryKey::root(location_.hive);
    }

    std::u16string productPath() const {
        return location_.companyKey + u"\\VELDOR.NX.drv";
    }

    // A handle with every right on a key below the product key, made when missing.
    RegistryKey writable(std::u16string_view below) const {
        auto made = hive().create(productPath() + u"\\" + std::u16string(below), rights::kAllAccess);
        // A fatal assertion can stand only in a function returning void, so this one merely
        // records the failure and goes on.
        EXPECT_EQ(made.error, err::kSuccess);
        return std::move(made.value);
    }

    fs::path folder_;
    audioservice::ConfigurationLocation location_;
    bool placed_ = false;
    std::optional<std::string> savedRoot_;
    std::optional<std::string> savedElevated_;
};

TEST_F(Configuration, AFreshRootGetsItsKeysAndTheSharedValues) {
    // With the parent missing too, the constructor has to make more than one folder level.
    ASSERT_FALSE(fs::exists(location_.storageRoot.parent_path()));
    CConfiguration configuration(location_);
    EXPECT_TRUE(fs::is_directory(location_.storageRoot));
    EXPECT_EQ(configuration.StorageRoot(), location_.storageRoot);
    EXPECT_EQ(configuration.Product(), u"VELDOR.NX.drv");

    const CRegistry product(hive().open(productPath(), rights::kRead).value);
    EXPECT_EQ(product.EnumSubKeys(), (std::vector<std::u16string>{u"instances", u"parameters"}));
    EXPECT_TRUE(configuration.InstancesKey().EnumSubKeys().empty());

    configuration.ReadParameters();
    const RegistryKey parameters = writable(u"parameters");
    // Reading the parameters has written the three missing values, and the exact count shows that
    // nothing else was added.
    EXPECT_EQ(parameters.queryInfo().value.values, 3u);
    const bool wineAddsZero = platform::runsUnderWine();
    if (wineAddsZero)
        std::printf("not checked: Wine adds the terminating zero that a text value is written without\n");
    for (const char16_t* name : {u"SSLCertificate", u"SSLPrivate", u"AdminPassword"}) {
        const auto stored = parameters.queryValue(name);
        ASSERT_EQ(stored.error, err::kSuccess) << platform::utf16ToUtf8(name);
        EXPECT_EQ(stored.value.type, platform::registry_type::kSz);
        if (!wineAddsZero) {
            // A missing value is written as text of zero bytes, without even a terminating zero,
            // which is why the check makes no sense where Wine adds one.
            EXPECT_TRUE(stored.value.data.empty()) << platform::utf16ToUtf8(name);
        }
    }
    EXPECT_EQ(configuration.SSLCertificate(), u"");

    // The manager sets values; one deleted later stays in use and is not written back by a reload.
    ASSERT_EQ(parameters.setString(u"SSLCertificate", u"cert.pem"), err::kSuccess);
    ASSERT_EQ(parameters.setString(u"AdminPassword", u"c2VjcmV0"), err::kSuccess);
    // True because two values differ from what was read before. The same call further down finds
    // no difference and returns false.
    EXPECT_TRUE(configuration.ReloadParameters());
    EXPECT_EQ(configuration.SSLCertificate(), u"cert.pem");
    EXPECT_EQ(configuration.AdminPassword(), u"c2VjcmV0");
    EXPECT_FALSE(configuration.ReloadParameters());
    ASSERT_EQ(parameters.deleteValue(u"SSLCertificate"), err::kSuccess);
    // A deleted value is no change for the shared parameters: the last text stays in the field.
    // Instances behave otherwise, as the reload table further down shows.
    EXPECT_FALSE(configuration.ReloadParameters());
    EXPECT_EQ(configuration.SSLCertificate(), u"cert.pem");
    EXPECT_EQ(parameters.queryValue(u"SSLCertificate").error, err::kFileNotFound);

    // A read writes back what the field holds, without a terminating zero; present values stay.
    configuration.ReadParameters();
    // The registry had lost this value, so its text can only have come from the field of the
    // configuration object.
    const auto restored = parameters.queryValue(u"SSLCertificate");
    ASSERT_EQ(restored.error, err::kSuccess);
    if (!wineAddsZero) {
        EXPECT_EQ(restored.value.data, utf16Bytes(u"cert.pem"));
    }
    EXPECT_EQ(parameters.getString(u"AdminPassword").value, u"c2VjcmV0");

    // A second start finds everything in place.
    CConfiguration again(location_);
    again.ReadParameters();
    EXPECT_EQ(again.SSLCertificate(), u"cert.pem");
    EXPECT_EQ(again.SSLPrivate(), u"");
}

TEST_F(Configuration, StoragePathAndItsCreation) {
    const auto appData = platform::commonAppDataFolder();
    ASSERT_TRUE(appData);
    EXPECT_EQ(audioservice::GetStoragePath(u"QUIRAL", u"VELDOR.NX.drv"),
              *appData / "QUIRAL" / "VELDOR.NX.drv");
#ifndef _WIN32
    EXPECT_EQ(location_.storageRoot, folder_ / "ProgramData" / "QUIRAL" / "VELDOR.NX.drv");
#endif

    // A file where the parent folder belongs: the folder's creation names its operation.
    fs::create_directories(location_.storageRoot.parent_path().parent_path());
    std::ofstream(location_.storageRoot.parent_path()) << "not a folder";
    try {
        CConfiguration configuration(location_);
        ADD_FAILURE() << "made a configuration without its storage root";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create_directory"), std::string::npos) << error.what();
        // The exception names the storage root that was asked for, although the obstacle is its
        // parent.
        EXPECT_EQ(error.path1(), location_.storageRoot);
    }
}

TEST_F(Configuration, RefusedWritesThrowRegistryErrors) {
#ifdef _WIN32
    GTEST_SKIP() << "the test process cannot give up its rights on the machine hive";
#else
    // Without elevation the constructor already fails, at the product key.
    platform::setEnvironment("QUIRAL_ELEVATED", "0");
    try {
        CConfiguration refused(location_);
        ADD_FAILURE() << "created the product key without elevation";
    } catch (const RegistryError& error) {
        EXPECT_STREQ(error.what(), "Cannot open from registry.");
        EXPECT_EQ(error.Code(), err::kAccessDenied);
    }

    // Elevation is needed while the constructor makes the keys and is dropped afterwards. Only
    // then does ReadParameters get far enough to fail at writing a missing value, with a different
    // message but the same code.
    platform::setEnvironment("QUIRAL_ELEVATED", "1");
    CConfiguration configuration(location_);
    platform::setEnvironment("QUIRAL_ELEVATED", "0");
    try {
        configuration.ReadParameters();
        ADD_FAILURE() << "wrote the missing shared values without elevation";
    } catch (const RegistryError& error) {
        EXPECT_STREQ(error.what(), "Cannot write String to registry.");
        EXPECT_EQ(error.Code(), err::kAccessDenied);
    }
#endif
}

TEST_F(Configuration, ReloadReportsWhatChanged) {
    using Values = std::function<void(const RegistryKey&)>;
    namespace bits = audioservice::config_change;
    const Values none = [](const RegistryKey&) {};
    // Sets everything an instance reads, so that a row can change one value and show which of the
    // others survive.
    const Values full = [](const RegistryKey& key) {
        key.setString(u"Name", u"Studio A");
        key.setString(u"AdminPassword", u"c2VjcmV0");
        key.setDword(u"HttpPort", 8080);
        key.setDword(u"HttpsPort", 8443);
    };
    // One row is one run: before fills the key, the instance is read, change alters the key, and
    // the reload has to return exactly these bits and leave exactly these fields.
    struct Case {
        const char* what;
        Values before;  // the key's values when the instance is first read
        Values change;  // then made, before the reload
        std::uint32_t bits;
        const char16_t* name;
        const char16_t* password;
        std::uint32_t httpPort;
        std::uint32_t httpsPort;
    };
    // The rows show the order of reading: Name, then the password, then HttpPort and HttpsPort. A
    // value of the wrong type ends the reading there, and what follows is cleared. HttpPort stored
    // as text thus leaves both ports at 0 although HttpsPort still holds 8443, and a numeric
    // password also costs both ports but not the name. Bits are set only for fields whose content
    // differs: deleting Name after a full read reports all three, while for "Solo", where nothing
    // else was set, it reports kName alone.
    const Case cases[] = {
        {"nothing changes", full, none, 0, u"Studio A", u"c2VjcmV0", 8080, 8443},
        {"a key without Name", none,
         [](const RegistryKey& key) {
             // Without Name nothing else is taken over, so the password and port set here stay
             // unread and no change is reported.
             key.setString(u"AdminPassword", u"c2VjcmV0");
             key.setDword(u"HttpPort", 8080);
         },
         0, u"", u"", 0, 0},
        {"Name and HttpPort without HttpsPort", none,
         [](const RegistryKey& key) {
             // HttpPort alone is enough for kPorts: the missing HttpsPort stays 0 and does not
             // undo the 80 already read.
             key.setString(u"Name", u"Studio B");
             key.setDword(u"HttpPort", 80);
         },
         bits::kName | bits::kPorts, u"Studio B", u"", 80, 0},
        {"only the password", full,
         [](const RegistryKey& key) { key.setString(u"AdminPassword", u"b3RoZXI="); }, bits::kPassword,
         u"Studio A", u"b3RoZXI=", 8080, 8443},
        {"the password deleted", full, [](const RegistryKey& key) { key.deleteValue(u"AdminPassword"); },
         bits::kPassword, u"Studio A", u"", 8080, 8443},
        {"renamed", full, [](const RegistryKey& key) { key.setString(u"Name", u"Studio C"); }, bits::kName,
         u"Studio C", u"c2VjcmV0", 8080, 8443},
        {"only HttpsPort", full, [](const RegistryKey& key) { key.setDword(u"HttpsPort", 9443); },
         bits::kPorts, u"Studio A", u"c2VjcmV0", 8080, 9443},
        {"HttpPort stored as text", full, [](const RegistryKey& key) { key.setString(u"HttpPort", u"8080"); },
         bits::kPorts, u"Studio A", u"c2VjcmV0", 0, 0},
        {"a password that is no text ends the reading", full,
         [](const RegistryKey& key) { key.setDword(u"AdminPassword", 1); }, bits::kPassword | bits::kPorts,
         u"Studio A", u"", 0, 0},
        {"Name deleted after a full read", full, [](const RegistryKey& key) { key.deleteValue(u"Name"); },
         bits::kName | bits::kPorts | bits::kPassword, u"", u"", 0, 0},
        {"Name deleted when nothing else was set",
         [](const RegistryKey& key) { key.setString(u"Name", u"Solo"); },
         [](const RegistryKey& key) { key.deleteValue(u"Name"); }, bits::kName, u"", u"", 0, 0},
    };

    CConfiguration configuration(location_);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The running index gives each row a key and an instance of its own, so no row sees values
        // of the one before. The number signs do not separate keys, so the whole id is one key
        // name.
        const std::u16string id = u"ROOT#MEDIA#" + platform::utf8ToUtf16(std::to_string(index++));
        const RegistryKey key = writable(u"instances\\" + id);
        // Must come before GetInstanceConfig, which reads the key while making the instance.
        c.before(key);
        const auto instance = configuration.GetInstanceConfig(id);
        ASSERT_NE(instance, nullptr);
        c.change(key);
        // The getters return what the last reading left, so the reload has to come before the
        // comparisons below.
        EXPECT_EQ(instance->Reload(), c.bits);
        EXPECT_EQ(instance->Name(), c.name);
        EXPECT_EQ(instance->AdminPassword(), c.password);
        EXPECT_EQ(instance->HttpPort(), c.httpPort);
        EXPECT_EQ(instance->HttpsPort(), c.httpsPort);
    }

    // The key deleted under an open instance clears everything.
    const std::u16string id = u"ROOT#MEDIA#GONE";
    full(writable(u"instances\\" + id));
    const auto instance = configuration.GetInstanceConfig(id);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->Name(), u"Studio A");
    // The instance is still held while its key goes. The next reload has to report all three bits,
    // since each field had content, and must not keep the old values.
    ASSERT_EQ(hive().deleteTree(productPath() + u"\\instances\\" + id), err::kSuccess);
    EXPECT_EQ(instance->Reload(), bits::kName | bits::kPorts | bits::kPassword);
    EXPECT_EQ(instance->Name(), u"");
    EXPECT_EQ(instance->HttpPort(), 0u);
}

TEST_F(Configuration, GetInstanceConfigMakesTheKeyAndKeepsOneObjectPerId) {
    CConfiguration configuration(location_);
    const auto first = configuration.GetInstanceConfig(u"ROOT#MEDIA#0001");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->InstanceId(), u"ROOT#MEDIA#0001");
    // The addresses are compared: the instance refers to the configuration that made it, not to a
    // copy.
    EXPECT_EQ(&first->Configuration(), &configuration);
    EXPECT_TRUE(first->Key().IsOpen());
    EXPECT_EQ(configuration.InstancesKey().EnumSubKeys(), std::vector<std::u16string>{u"ROOT#MEDIA#0001"});

    // Written after the first read, so a second object or a new reading would show this name. The
    // empty name below proves that neither took place.
    writable(u"instances\\ROOT#MEDIA#0001").setString(u"Name", u"Studio A");
    const auto second = configuration.GetInstanceConfig(u"ROOT#MEDIA#0001");
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->Name(), u"");  // the existing entry stays as it was read
    EXPECT_EQ(configuration.Instances().size(), 1u);

    // An instances key deleted under the configuration: no key can be made below it.
    ASSERT_EQ(hive().deleteTree(productPath() + u"\\instances"), err::kSuccess);
    // The failure comes back as a null pointer, not an exception, and the unchanged count below
    // shows that no entry is kept for the failed id.
    EXPECT_EQ(configuration.GetInstanceConfig(u"ROOT#MEDIA#0002"), nullptr);
    EXPECT_EQ(configuration.Instances().size(), 1u);
}

}  // namespace
