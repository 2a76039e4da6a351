// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audioservice/event_wait.h"
#include "audioservice/registry.h"
#include "audioservice/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
namespace err = platform::registry_error;
using audioservice::CRegistry;
using audioservice::EventError;
using audioservice::RegistryError;
using platform::ManualResetEvent;
using platform::RegistryKey;

// A key of the test's own below the user hive: on Linux in a fresh system root, on Windows in the
// real registry; removed afterwards.
class ServiceRegistry : public testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time on separate keys
        // and folders.
        const std::string unique = "svcconfig-" + std::to_string(platform::currentProcessId()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = u"Software\\QuiralTests\\" + platform::utf8ToUtf16(unique);
#ifndef _WIN32
        // Kept so that TearDown can restore it; the optional tells an unset variable from an empty
        // one.
        savedRoot_ = platform::getEnvironment(platform::systemRootSetting);
        root_ = fs::temp_directory_path() / unique;
        // Clears what an aborted run with the same process id may have left behind.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Must come before the first use of the hive, or the key would be created in the system
        // root that was set before.
        platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(root_));
#endif
        auto made = user().create(path_, platform::registry_access::kAllAccess);
        ASSERT_EQ(made.error, err::kSuccess);
        key_ = std::move(made.value);
    }

    void TearDown() override {
        // The handle is closed before its key is deleted.
        key_.close();
        user().deleteTree(path_);
        user().deleteKey(u"Software\\QuiralTests");  // when no other test's key is left
#ifndef _WIN32
        platform::setEnvironment(platform::systemRootSetting, savedRoot_);
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code error;
        fs::remove_all(root_, error);
#endif
    }

    static RegistryKey user() {
        return RegistryKey::root(platform::RegistryRoot::kCurrentUser);
    }

    // Opens a second handle with read access alone, which the tests hand to CRegistry, while key_
    // stays with the fixture for writing.
    RegistryKey reader() const {
        return std::move(user().open(path_, platform::registry_access::kRead).value);
    }

    std::u16string path_;
    fs::path root_;
    std::optional<std::string> savedRoot_;
    RegistryKey key_;
};

TEST_F(ServiceRegistry, GetStringReadsTextAndThrowsWithTheCode) {
    ASSERT_EQ(key_.setString(u"Name", u"Studio A"), err::kSuccess);
    // The last argument leaves out the terminating zero. GetString must still return the full
    // text, not lose its last character.
    ASSERT_EQ(key_.setString(u"Bare", u"no zero", false), err::kSuccess);
    ASSERT_EQ(key_.setDword(u"Port", 80), err::kSuccess);
    const CRegistry registry(reader());
    EXPECT_EQ(registry.GetString(u"Name"), u"Studio A");
    EXPECT_EQ(registry.GetString(u"Bare"), u"no zero");

    struct Case {
        const char16_t* name;
        std::uint32_t code;
    };
    // A missing value and a value of another type give the same text but different codes, so the
    // code is the way to tell them apart.
    for (const Case& c : {Case{u"Missing", err::kFileNotFound}, Case{u"Port", err::kUnsupportedType}}) {
        try {
            registry.GetString(c.name);
            // Reached when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << platform::utf16ToUtf8(c.name);
        } catch (const RegistryError& error) {
            EXPECT_STREQ(error.what(), "Cannot read string from registry");  // the code is not in the text
            EXPECT_EQ(error.Code(), c.code);
        }
    }
}

TEST_F(ServiceRegistry, EnumSubKeysListsNamesInIndexOrder) {
    // Created out of order and in mixed case: the listing sorts without regard to case, so the
    // lower-case 0001 comes before 0002.
    for (const char16_t* name : {u"ROOT#MEDIA#0002", u"root#media#0001", u"ROOT#MEDIA#0010"})
        ASSERT_EQ(key_.create(name, platform::registry_access::kRead).error, err::kSuccess);
    EXPECT_EQ(CRegistry(reader()).EnumSubKeys(),
              (std::vector<std::u16string>{u"root#media#0001", u"ROOT#MEDIA#0002", u"ROOT#MEDIA#0010"}));
    // A key without subkeys gives an empty list and does not throw.
    EXPECT_TRUE(CRegistry(reader().open(u"ROOT#MEDIA#0002", platform::registry_access::kRead).value)
                    .EnumSubKeys()
                    .empty());

    try {
        // A default-made CRegistry holds no key, which must be reported as an invalid handle, not
        // as an empty list.
        CRegistry().EnumSubKeys();
        ADD_FAILURE() << "listed the subkeys of no key";
    } catch (const RegistryError& error) {
        EXPECT_STREQ(error.what(), "Cannot query key info from the registry");
        EXPECT_EQ(error.Code(), err::kInvalidHandle);
    }
}

TEST(WaitAnyEvent, ReturnsTheFirstSetEventAndResetsOnlyThatOne) {
    ManualResetEvent stop, change, other;
    // The position in this array is the return value, and it is also the priority when several
    // events are set.
    ManualResetEvent* const events[] = {&stop, &change, &other};
    change.set();
    other.set();
    // With change (1) and other (2) both set, the lower index wins. The wait itself resets that
    // event although its type is manual-reset, so the next wait returns 2.
    EXPECT_EQ(audioservice::WaitAnyEvent(events), 1u);
    EXPECT_FALSE(change.isSet());
    EXPECT_TRUE(other.isSet());
    EXPECT_EQ(audioservice::WaitAnyEvent(events), 2u);
    EXPECT_FALSE(other.isSet());

    // Nothing set yet: the wait lasts until another thread sets one.
    std::thread setter([&] { stop.set(); });
    EXPECT_EQ(audioservice::WaitAnyEvent(events), 0u);
    setter.join();
    EXPECT_FALSE(stop.isSet());
}

TEST(WaitAnyEvent, AWaitThatCannotBeMadeThrowsEventError) {
    ManualResetEvent set(true);
    ManualResetEvent* const withNull[] = {&set, nullptr};
    // An empty list has nothing that could end the wait, and a null entry cannot be waited on;
    // both fail in the same way.
    const std::vector<std::span<ManualResetEvent* const>> lists = {{}, withNull};
    for (const auto& list : lists) {
        try {
            audioservice::WaitAnyEvent(list);
            ADD_FAILURE() << "waited on " << list.size() << " events";
        } catch (const EventError& error) {
            EXPECT_STREQ(error.what(), "Wait for event");
            EXPECT_EQ(error.Code(), audioservice::kWaitFailed);
        }
    }
    // The set event stands in front of the null one and is still set, so the list was refused
    // before any event was taken.
    EXPECT_TRUE(set.isSet());
}

TEST(ServiceText, ConversionsAndErrorMessages) {
    struct Case {
        std::u16string wide;
        std::string utf8;
    };
    // Checked in both directions. The last entry lies outside the basic plane: two UTF-16 units
    // become four UTF-8 bytes.
    const Case cases[] = {
        {u"", ""},
        {u"Studio A", "Studio A"},
        {u"Salle \u00E9t\u00E9 \u2463", "Salle \xC3\xA9t\xC3\xA9 \xE2\x91\xA3"},
        {u"\U0001F511", "\xF0\x9F\x94\x91"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audioservice::ToUtf8(c.wide), c.utf8);
        EXPECT_EQ(audioservice::ToWide(c.utf8), c.wide);
    }
    EXPECT_EQ(audioservice::ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");

    EXPECT_EQ(audioservice::FormatWindowsError(0), "No error");
    const std::string denied = audioservice::FormatWindowsError(err::kAccessDenied);
    // More than the two characters of the line end, so there is some text; the wording itself may
    // depend on the system and is not compared.
    EXPECT_GT(denied.size(), 2u);
    EXPECT_TRUE(denied.ends_with("\r\n")) << denied;
}

}  // namespace
