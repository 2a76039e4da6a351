// ctest-labels: concurrency
#include "parameters/settings_store.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/secret_key.h"
#include "crypto/stored_secret.h"
#include "platform/child_process.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "platform/wine.h"

namespace {

namespace fs = std::filesystem;
namespace access = platform::registry_access;
namespace type = platform::registry_type;
using parameters::Parameters;
using parameters::UserParameters;
using parameters::WebParameters;
using platform::RegistryKey;
using platform::RegistryRoot;

// Environment variable through which a parent test tells its child process whose keys to use; its
// presence is what marks a process as the child.
constexpr const char* kChildProductSetting = "QUIRAL_SETTINGS_CHILD_PRODUCT";
constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing

std::u16string wide(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

// Counts the update function's calls and lets a test wait for a condition that one of them makes true.
class Updates {
  public:
    // The function captures this object, so an Updates must be declared before the store that uses
    // it and so be destroyed after it.
    parameters::UpdateCallback callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }

    template <typename Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first sleep, so an update that came earlier is not
        // missed. It runs under this mutex and may read the store, which works because the store
        // calls back without holding its own lock. After the patience runs out, the result is the
        // condition's last value.
        return changed_.wait_for(lock, kPatience, [&] { return condition(count_); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Each test has a product of its own, so its keys are its own: on Linux in a fresh system root,
// under Wine in the prefix's registry, removed afterwards. Elevated unless a test says otherwise;
// the stored secrets take a fixed key from a file of the test's own.
class SettingsStores : public testing::Test {
  protected:
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id separates test programs running at once, and the test name separates the
        // tests within one of them.
        product_ = "QuiralTest-" + std::to_string(platform::currentProcessId()) + "-" + name;
        if (auto parent = platform::getEnvironment(kChildProductSetting)) {
            product_ = *parent;  // the parent's keys, in the parent's root
            child_ = true;
            // The child stops here, since it inherits the root, the rights and the key file from
            // the parent's environment and must not replace them.
            return;
        }
        // The order is the one TearDown relies on when it restores the three settings by index.
        saved_ = {platform::getEnvironment(platform::systemRootSetting),
                  platform::getEnvironment("QUIRAL_ELEVATED"),
                  platform::getEnvironment(crypto::secretKeyFileSetting)};
        folder_ = fs::temp_directory_path() /
                  ("settings-" + std::to_string(platform::currentProcessId()) + "-" + name);
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
#ifndef _WIN32
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder_ / "root"));
#endif
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        std::ofstream key(folder_ / "stored-secret.key", std::ios::binary);
        // Gives 48 different bytes, 1, 6, 11 and so on up to 47 * 5 + 1 = 236, which still fits in
        // one byte.
        for (int i = 0; i < 48; ++i)
            key.put(static_cast<char>(i * 5 + 1));
        // Closed before the setting names the file, so that a reader finds all the bytes and not a
        // partly filled buffer.
        key.close();
        platform::setEnvironment(crypto::secretKeyFileSetting,
                                 platform::utf8FromPath(folder_ / "stored-secret.key"));
    }

    void TearDown() override {
        // The keys belong to the parent, which still has to see what the child wrote.
        if (child_) return;
        // A test may have ended without administrator rights, and deleting the machine's keys
        // needs them. The deletions also come before the system root is restored, because the
        // test's keys live in the root set up for it.
        platform::setEnvironment("QUIRAL_ELEVATED", "1");
        for (auto hive : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
            RegistryKey::root(hive).deleteTree(productKey());
            RegistryKey::root(hive).deleteKey(u"SOFTWARE\\QUIRAL");  // when no other is left
        }
        platform::setEnvironment(platform::systemRootSetting, saved_[0]);
        platform::setEnvironment("QUIRAL_ELEVATED", saved_[1]);
        platform::setEnvironment(crypto::secretKeyFileSetting, saved_[2]);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::u16string productKey() const {
        return u"SOFTWARE\\QUIRAL\\" + wide(product_) + u".drv";
    }

    // Creates the key if it is absent and otherwise opens it. One test depends on this to bring a
    // deleted key back.
    RegistryKey key(RegistryRoot hive) const {
        auto opened =
            RegistryKey::root(hive).create(parameters::parametersKeyPath(product_), access::kAllAccess);
        EXPECT_TRUE(opened) << opened.error;
        return std::move(opened.value);
    }

    std::unique_ptr<parameters::ParametersManager> shared() {
        auto made = parameters::NewParametersManager(product_, updates_.callback());
        // The message is only evaluated when the expectation fails, so the error is not
        // dereferenced when there is none.
        EXPECT_FALSE(made.error) << made.error->text();
        return std::move(made.store);
    }

    // A shared store whose watcher has read the key once.
    std::unique_ptr<parameters::ParametersManager> sharedLoaded() {
        auto store = shared();
        // Construction loads the record without calling back, so the first count can only come
        // from the watcher's own pass.
        EXPECT_TRUE(updates_.waitUntil([](int count) { return count >= 1; }));
        return store;
    }

    // Tests compare the results of separate calls for equality, which works only as long as equal
    // text under the fixed key encrypts to equal output.
    std::string encrypted(const std::string& text) const {
        const crypto::SecretText stored = crypto::Encrypt(text);
        EXPECT_FALSE(stored.error);
        return stored.text;
    }

    std::string product_;
    fs::path folder_;
    bool child_ = false;
    std::array<std::optional<std::string>, 3> saved_;
    Updates updates_;
};

TEST_F(SettingsStores, AFirstStartCreatesBothKeysWithTheDefaults) {
    auto store = sharedLoaded();
    // A null callback is allowed; the watcher checks for one before each call.
    auto user = parameters::NewUserParametersManager(product_, nullptr);
    ASSERT_FALSE(user.error);

    const RegistryKey machine = key(RegistryRoot::kLocalMachine);
    // The update check is the one default that is neither empty nor zero.
    EXPECT_EQ(machine.getDword(u"StartupCheckUpdate").value, 1u);
    for (auto name : {u"AdminPassword", u"SSLCertificate", u"SSLPrivate", u"Groups"}) {
        auto value = machine.queryValue(name);
        // The type is checked as well as the text, since the empty text alone would not show that
        // a string was written.
        EXPECT_EQ(value.value.type, type::kSz) << platform::utf16ToUtf8(name);
        EXPECT_EQ(machine.getString(name).value, u"");
    }
    const RegistryKey current = key(RegistryRoot::kCurrentUser);
    EXPECT_EQ(current.getString(u"SelectedGroups").value, u"");
    EXPECT_EQ(current.getString(u"Search").value, u"");
    EXPECT_EQ(current.getDword(u"ActiveGroups").value, 0u);
    EXPECT_EQ(current.getDword(u"ActiveSearch").value, 0u);
    EXPECT_EQ(store->GetAllParameters(), Parameters{});
    EXPECT_EQ(user.store->GetAllParameters(), UserParameters{});
}

TEST_F(SettingsStores, RecordsRoundTripThroughTheirKeys) {
    const Parameters stored{crypto::PasswordEncrypted(encrypted("admin")), "C:\\cert.pem", "C:\\key.pem",
                            "a,b", false};
    const UserParameters view{"a", true, true, "studio"};
    {
        // The inner block ends the first two managers, so the later ones can take the values only
        // from the registry.
        auto store = sharedLoaded();
        ASSERT_FALSE(store->SetAllParameters(stored));
        auto user = parameters::NewUserParametersManager(product_, nullptr);
        ASSERT_FALSE(user.error);
        ASSERT_FALSE(user.store->SetAllParameters(view));
        EXPECT_EQ(store->GetAllParameters(), stored);
    }
    EXPECT_EQ(key(RegistryRoot::kLocalMachine).getString(u"Groups").value, u"a,b");
    EXPECT_EQ(key(RegistryRoot::kCurrentUser).getDword(u"ActiveSearch").value, 1u);

    // A later manager reads what the first one saved.
    Updates reread;
    auto again = parameters::NewParametersManager(product_, reread.callback());
    auto user = parameters::NewUserParametersManager(product_, reread.callback());
    ASSERT_FALSE(again.error);
    ASSERT_FALSE(user.error);
    // Both managers count into the same object, so two calls are awaited, one for each first pass.
    ASSERT_TRUE(reread.waitUntil([](int count) { return count >= 2; }));
    EXPECT_EQ(again.store->GetAllParameters(), stored);
    EXPECT_EQ(user.store->GetAllParameters(), view);
}

// Child half of the next test: runs only when started by it.
TEST_F(SettingsStores, ChildWritesTheGroups) {
    // In a normal run of the whole program this test is listed too, and without the parent's
    // setting it must not write anything.
    if (!child_) GTEST_SKIP() << "runs only as the child of AWriteByAnotherProcessReachesTheCallback";
    ASSERT_EQ(key(RegistryRoot::kLocalMachine).setString(u"Groups", u"from,child"), 0u);
}

TEST_F(SettingsStores, AWriteByAnotherProcessReachesTheCallback) {
    auto store = sharedLoaded();
    // Set only around the run of the child. If it stayed, the following tests in this process
    // would take themselves for children and skip their set-up.
    platform::setEnvironment(kChildProductSetting, product_);
    const std::string filter = "--gtest_filter=SettingsStores.ChildWritesTheGroups";
    const platform::ProgramRun child = platform::runProgram(platform::executablePath(), {&filter, 1});
    platform::setEnvironment(kChildProductSetting, std::nullopt);
    ASSERT_EQ(child.error, 0u);
    ASSERT_EQ(child.exitCode, 0u);
    // Waits for the content and not for a count, because the number of notifications per write is
    // not fixed. The record is replaced before the callback runs, so the wake-up finds the new
    // value.
    EXPECT_TRUE(updates_.waitUntil([&](int) { return store->GetAllParameters().Groups == "from,child"; }));
}

TEST_F(SettingsStores, ADeletedKeyIsWatchedAgainOnceItComesBack) {
    if (platform::runsUnderWine())
        GTEST_SKIP() << "Wine signals no registration of a key when the key is deleted";
    auto store = sharedLoaded();
    ASSERT_EQ(
        RegistryKey::root(RegistryRoot::kLocalMachine).deleteTree(parameters::parametersKeyPath(product_)),
        0u);
    // Recreates the key with just this one value. The watcher may still be handling the deletion
    // at this moment, hence the wait for the text "back".
    ASSERT_EQ(key(RegistryRoot::kLocalMachine).setString(u"Groups", u"back"), 0u);
    EXPECT_TRUE(updates_.waitUntil([&](int) { return store->GetAllParameters().Groups == "back"; }));
}

TEST_F(SettingsStores, CloseEndsTheWatcherAndCallsNothingAfterwards) {
    auto store = sharedLoaded();
    store->Close();
    // The thread is already joined, so the second call must return at once.
    store->Close();
    // On its way out the watcher replaces the handle with an empty one, so the save has nothing to
    // write to and must return an error.
    EXPECT_TRUE(store->SetAllParameters(Parameters{})) << "the handle goes with the watcher";
}

TEST_F(SettingsStores, PasswordsThatAreNoStoredSecretsAreForgottenInMemoryOnly) {
    // 16 bytes of base64 that decrypt to a block whose CRC does not match.
    const std::string notASecret = "AAAAAAAAAAAAAAAAAAAAAA==";
    struct Case {
        const char* what;
        std::string stored;
        std::string inMemory;
    };
    // Only the third row is cleared in memory. "abcde" fails as well, but with another kind of
    // error, so it stays.
    const Case cases[] = {
        {"a stored secret", encrypted("admin"), encrypted("admin")},
        {"no base64 at all (kept, it may be a clear password)", "abcde", "abcde"},
        {"base64 of a block that fails its check", notASecret, ""},
        {"empty", "", ""},
    };
    auto store = sharedLoaded();
    const RegistryKey machine = key(RegistryRoot::kLocalMachine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The password first: a reload that sees the case's mark has seen the password too.
        ASSERT_EQ(machine.setString(u"AdminPassword", wide(c.stored)), 0u);
        // The description doubles as the mark. It differs from row to row, so a reload left over
        // from the previous case cannot satisfy the wait.
        ASSERT_EQ(machine.setString(u"SSLPrivate", wide(c.what)), 0u);
        EXPECT_TRUE(updates_.waitUntil([&](int) { return store->GetAllParameters().SSLPrivate == c.what; }));
        EXPECT_EQ(store->GetAllParameters().AdminPassword.value(), c.inMemory);
        // Forgetting happens in memory alone: the key must still hold the text exactly as it was
        // written.
        EXPECT_EQ(machine.getString(u"AdminPassword").value, wide(c.stored));
    }
}

TEST_F(SettingsStores, ThePageFormShowsTheMarkerAndKeepsThePasswordWithIt) {
    auto store = sharedLoaded();
    const std::string admin = encrypted("admin");
    ASSERT_FALSE(store->SetAllParameters({crypto::PasswordEncrypted(admin), "c", "k", "g", true}));
    // The page gets the marker in place of the encrypted password, so the stored text does not
    // leave through the form.
    EXPECT_EQ(store->GetAllWebParameters().AdminPassword.MarshalText(), crypto::hiddenPasswordMarker);

    crypto::WebPasswordEncryptedHidden marker;
    ASSERT_FALSE(marker.UnmarshalText(crypto::hiddenPasswordMarker));
    crypto::WebPasswordEncryptedHidden replaced;
    ASSERT_FALSE(replaced.UnmarshalText("new password"));
    struct Case {
        const char* what;
        crypto::WebPasswordEncryptedHidden sent;
        std::string stored;
    };
    // The expected text is what the key must hold afterwards. For the new password that is the
    // form's own value, since it is taken over as it stands.
    const Case cases[] = {
        {"the marker keeps the password", marker, admin},
        {"a new password replaces it", replaced, replaced.value()},
        {"an empty one removes it", crypto::WebPasswordEncryptedHidden(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same stored password, because the one before may have replaced
        // or removed it.
        ASSERT_FALSE(store->SetAllParameters({crypto::PasswordEncrypted(admin), "c", "k", "g", true}));
        ASSERT_FALSE(store->SetAllWebParameters({c.sent, "c2", "k2", "g2", false}));
        const Parameters now = store->GetAllParameters();
        // The other four fields change in all three cases, which shows that the marker holds back
        // the password and nothing else.
        EXPECT_EQ(now, (Parameters{crypto::PasswordEncrypted(c.stored), "c2", "k2", "g2", false}));
        EXPECT_EQ(key(RegistryRoot::kLocalMachine).getString(u"AdminPassword").value, wide(c.stored));
    }
}

TEST_F(SettingsStores, WithoutAdministratorRightsTheMachineKeyIsReadOnly) {
    {
        auto first = sharedLoaded();  // made while elevated
        // Gives the key known contents while writing is still allowed; the manager is gone before
        // the rights are taken away.
        ASSERT_FALSE(first->SetAllParameters({{}, "cert", "", "kept", true}));
    }
    platform::setEnvironment("QUIRAL_ELEVATED", "0");
    Updates plain;
    auto made = parameters::NewParametersManager(product_, plain.callback());
    // Succeeds because the key exists and reading it is enough: the store falls back to a
    // read-only handle.
    ASSERT_FALSE(made.error);
    ASSERT_TRUE(plain.waitUntil([](int count) { return count >= 1; }));

    auto failed = made.store->SetAllParameters({{}, "other", "", "lost", false});
    // The save itself fails, and the caller sees the fixed text, not the registry's own error.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text(), parameters::saveFailedError);
    // After the failed save the record is loaded again, so "other" and "lost" give way to "cert"
    // and "kept".
    EXPECT_EQ(made.store->GetAllParameters(), (Parameters{{}, "cert", "", "kept", true}))
        << "what the key holds";

    // The user's own key needs no rights.
    auto user = parameters::NewUserParametersManager(product_, nullptr);
    ASSERT_FALSE(user.error);
    EXPECT_FALSE(user.store->SetAllParameters({"a", true, false, ""}));
}

TEST_F(SettingsStores, WithoutAdministratorRightsAMissingMachineKeyFailsTheConstruction) {
    platform::setEnvironment("QUIRAL_ELEVATED", "0");
    auto made = parameters::NewParametersManager(product_, updates_.callback());
    ASSERT_TRUE(made.error);
    // The key is not found, the attempt to create it is refused, and that second error is the one
    // reported. No watcher has been started by then, and the caller gets no store.
    EXPECT_EQ(made.error->code(), platform::registry_error::kAccessDenied);
    EXPECT_EQ(made.store, nullptr);
}

}  // namespace
