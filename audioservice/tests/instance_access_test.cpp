// The instance's name and account reaching the stand-in library, the stand-in driver's endpoints
// and the KS pins' registry keys, and the administrator password read from the configuration.

#include "audioservice/instance_access.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audioservice/configuration.h"
#include "audioservice/endpoint_names.h"
#include "audioservice/instance_watcher.h"
#include "audioservice/secret_reader.h"
#include "crypto/stored_secret.h"
#include "main_log_capture.h"
#include "platform/com.h"
#include "platform/devices.h"
#include "temp_folder.h"
#include "vdriver_daemon.h"

namespace {

using quiral::CInstance;
using quiral::helper::CDynLoader;

// Loaded once for the process and kept until its end, so the loader outlives the wrappers built
// from it. The expectation runs on each call, and so each test that depends on a failed load
// reports it.
const CDynLoader& Loader() {
    static CDynLoader loader;
    static const bool loaded = loader.LoadProcessLibrary(platform::utf8ToUtf16(VELDOR_LIBRARY_PATH));
    EXPECT_TRUE(loaded);
    return loader;
}

// A created instance of the stand-in, without plug-ins, in `folder` when given.
std::unique_ptr<CInstance> MakeInstance(const std::string& folder = "") {
    const CDynLoader& loader = Loader();
    // The order matters: the wrapper needs a loader with a bound table, and the parameters must be
    // set before the library instance is created.
    auto wrapper = std::make_unique<CInstance>(loader);
    VeldorParams* params = loader.NewParameters();
    // The empty list keeps the instance from depending on plug-ins of the machine it runs on.
    loader.SetParameter(params, "VELDOR_PLUGINS", "");
    wrapper->SetParameters(params);
    // A failed creation is recorded here but the wrapper is still returned, so later failures in
    // the same test may merely follow from this one.
    EXPECT_TRUE(wrapper->CreateLibraryInstance("", "", "", "", platform::utf8ToUtf16(folder)));
    return wrapper;
}

// Makes a client for this one command and drops it. What a later command sees was therefore kept
// by the instance and not by a client.
std::string Command(const CInstance& wrapper, const std::string& command) {
    return CInstance::CClient(wrapper).ProcessJson(command);
}

TEST(InstanceCommands, EscapingAndTheirExactTexts) {
    struct Escape {
        std::u16string text;
        std::string escaped;
    };
    const Escape escapes[] = {
        {u"Studio \"A\"", R"(Studio \"A\")"},
        {u"C:\\Audio", R"(C:\\Audio)"},
        {u"a\tb\nc\rd\be\ff", R"(a\tb\nc\rd\be\ff)"},
        {u"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
        {u"Stúdio ä €",
         "St\xC3\xBA"
         "dio \xC3\xA4 \xE2\x82\xAC"},
        {u"", ""},
    };
    for (const Escape& e : escapes)
        EXPECT_EQ(audioservice::JsonEscaped(e.text), e.escaped) << e.escaped;

    // Compared to the last space, and with quotes in the name, as an unescaped one would end the
    // JSON string early.
    EXPECT_EQ(audioservice::ProcessorNameCommand(u"Studio \"1\""),
              R"({ "set": { "processorname":"Studio \"1\""}})");
    struct Account {
        std::u16string password;
        bool unlogged;
        std::string command;
    };
    // The password decides first: an empty one removes the account and the flag is then ignored.
    // With a password, the flag adds the unlogged_access member, and without the flag the member
    // is left out altogether.
    const Account accounts[] = {
        {u"p\"w", false,
         R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"p\"w"},"setup_is_admin":true}}})"},
        {u"pw", true,
         R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pw"},"setup_is_admin":true,"unlogged_access":"v"}}})"},
        {u"", true, R"({"_auth":{"init":{"setup_account":null}}})"},
        {u"", false, R"({"_auth":{"init":{"setup_account":null}}})"},
    };
    for (const Account& a : accounts)
        EXPECT_EQ(audioservice::AccountCommand(a.password, a.unlogged), a.command);
}

TEST(SetupInstanceAuth, TheAccountLogsInWithThePassword) {
    testing_support::TempFolder folder("quiral-svc-auth");
    // One instance serves all the cases, so each set-up replaces the account of the one before it.
    const std::unique_ptr<CInstance> wrapper = MakeInstance(platform::utf8FromPath(folder.path()));
    struct Case {
        std::u16string password;
        bool unlogged;
        std::string info;  // the account as the library describes it
    };
    // The last case has to find an account, left by the second one, for its removal to prove
    // anything; keep it at the end.
    const Case cases[] = {
        {u"pw", false,
         R"({"_auth":{"get":{"account":true,"user":"admin","is_admin":true,"unlogged_access":""}}})"},
        {u"s3cr\"e\\t \t\x01 \u00e9", true,
         R"({"_auth":{"get":{"account":true,"user":"admin","is_admin":true,"unlogged_access":"v"}}})"},
        {u"", true, R"({"_auth":{"get":{"account":false}}})"},
    };
    const auto capture = testing_support::MainLogCapture::Install(audioservice::kMainLogger);
    for (const Case& c : cases) {
        SCOPED_TRACE(audioservice::JsonEscaped(c.password));
        audioservice::SetupInstanceAuth(*wrapper, c.password, c.unlogged);
        // Take returns the records since the last call, so this covers the set-up command alone.
        EXPECT_EQ(capture->Take().size(), 0u) << "the command holds the password in clear";
        EXPECT_EQ(Command(*wrapper, R"({"_auth":{"get":null}})"), c.info);
        // Without an account there is nobody to log in.
        if (c.password.empty()) continue;
        // The password is escaped just as in the set-up command. The second case, with a quote, a
        // backslash, control characters and an accent, thus shows that the library decoded both to
        // the same text.
        const std::string login = R"({"_auth":{"login":{"user":"admin","secret_clear":")" +
                                  audioservice::JsonEscaped(c.password) + R"("}}})";
        EXPECT_EQ(Command(*wrapper, login), R"({"OK":{"command":"_auth"}})");
        // A wrong password must be turned away in the same state, or the successful login would
        // prove nothing.
        EXPECT_EQ(Command(*wrapper, R"({"_auth":{"login":{"user":"admin","secret_clear":"pw2"}}})"),
                  R"({"ERROR":{"command":"_auth","message":"Wrong user or password"}})");
    }

    // Detaches the capture from the logger, which lives on after this test.
    logcore::getLogger(audioservice::kMainLogger)->setAppenders({});

    // No client of the library: the set-up cannot go on, and says so.
    CInstance none(Loader());
    EXPECT_THROW(audioservice::SetupInstanceAuth(none, u"pw", false), std::bad_alloc);
}

// The KS pin keys of one device, as the sound settings' device classes hold them.
struct PinKey {
    std::u16string category;
    std::u16string subkey;
};
// Six pins in three categories: the first category holds both wave and both topology pins, the
// other two one wave pin each. The tests below use the positions in this array.
const PinKey kPinKeys[] = {
    {u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", u"#WaveCapture\\Device Parameters"},
    {u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", u"#WaveRender\\Device Parameters"},
    {u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", u"#TopologyCapture\\Device Parameters"},
    {u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", u"#TopologyRender\\Device Parameters"},
    {u"{65e8773d-8f56-11d0-a3b9-00a0c9223196}", u"#WaveCapture\\Device Parameters"},
    {u"{65E8773E-8F56-11D0-A3B9-00A0C9223196}", u"#WaveRender\\Device Parameters"},
};
constexpr std::u16string_view kDeviceClasses = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// The category appears twice, as the class key and as the end of the device key. For category {C}
// and ROOT#MEDIA#0001 the part after the common prefix is {C}\##?#ROOT#MEDIA#0001#{C}.
std::u16string PinDeviceKey(std::u16string_view category, std::u16string_view instanceId) {
    return std::u16string(kDeviceClasses) + std::u16string(category) + u"\\##?#" +
           std::u16string(instanceId) + u"#" + std::u16string(category);
}

class ApplyInstanceName : public VdriverDaemonTest {
  protected:
    // Runs before the base class's TearDown, because the deletion still uses the hive the base
    // fixture provides.
    void TearDown() override {
#ifdef _WIN32
        // The machine's own device classes: only this test's devices go.
        for (const std::u16string& id : instanceIds_) {
            for (const PinKey& pin : kPinKeys)
                hive().deleteTree(PinDeviceKey(pin.category, id));
        }
#endif
        VdriverDaemonTest::TearDown();
    }

    std::u16string FriendlyName(std::u16string_view instanceId, const PinKey& pin) const {
        const auto key = hive().open(PinDeviceKey(pin.category, instanceId) + u"\\" + pin.subkey,
                                     platform::registry_access::kRead);
        // A missing key and a missing value give different placeholders, so a failed comparison
        // shows how far the writing got.
        if (!key) return u"<no key>";
        // Up to a terminating zero, which Wine's registry adds to a text written without one.
        const auto value = key.value.getString(u"FriendlyName");
        return value ? value.value : u"<no text>";
    }

    static std::u16string Description(const std::string& endpointId) {
        EXPECT_TRUE(platform::comInitialize());
        std::u16string text = u"<no such endpoint>";
        {
            // Scoped so that the enumerator is gone before COM is uninitialised.
            platform::EndpointEnumerator endpoints;
            std::uint32_t count = 0;
            EXPECT_EQ(endpoints.enumerate(0xF, count), platform::endpoint_result::kOk);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::u16string id;
                endpoints.endpointId(i, id);
                if (id == platform::utf8ToUtf16(endpointId)) endpoints.deviceDescription(i, text);
            }
        }
        platform::comUninitialize();
        return text;
    }

    // Filled by the test before any pin is written, so the keys are removed even when the test
    // fails halfway.
    std::vector<std::u16string> instanceIds_;
};

TEST_F(ApplyInstanceName, TheNameReachesLibraryEndpointsAndPins) {
    const std::string id = addDevice();
    const std::u16string path = interfacePath(id);
    const std::u16string instanceId = audioservice::InstanceIdFromInterfacePath(path);
    instanceIds_.push_back(instanceId);
    const std::unique_ptr<CInstance> wrapper = MakeInstance();
    std::vector<std::string> log;
    // Keeps warnings and anything more severe; a successful naming may log at lower levels without
    // failing the test.
    const audioservice::DeviceLog sink = [&](int severity, std::string_view text) {
        if (severity <= logcore::kWarn) log.emplace_back(text);
    };

    // Quotes, a backslash, a tab, a control character and an accent: the library must get them
    // escaped inside its JSON, while endpoints and registry must get the plain text.
    const std::u16string name = u"Studio \"A\" \\ 1\t\x01 \u00c4";
    audioservice::ApplyInstanceName(path, *wrapper, name, sink);
    // The answer is JSON again, so the name comes back escaped, though the raw text is what the
    // two endpoint checks below compare.
    EXPECT_EQ(Command(*wrapper, R"({"get":{"processorname":null}})"),
              "{\"get\":{\"processorname\":\"Studio \\\"A\\\" \\\\ 1\\t\\u0001 \xC3\x84\"}}");
    const vdriver::NodeInfo node = control().nodeInfo(id);
    EXPECT_EQ(Description(node.renderEndpoint), name);
    EXPECT_EQ(Description(node.captureEndpoint), name);
    for (const PinKey& pin : kPinKeys) {
        // The topology pins carry the name with " mixer" added, the wave pins the bare name.
        const bool mixer = pin.subkey.starts_with(u"#Topology");
        EXPECT_EQ(FriendlyName(instanceId, pin), mixer ? name + u" mixer" : name)
            << platform::utf16ToUtf8(pin.category + pin.subkey);
    }
    EXPECT_TRUE(log.empty()) << testing::PrintToString(log);

    // A rename writes every pin again.
    audioservice::ApplyInstanceName(path, *wrapper, u"B", sink);
    // Position 2 is a topology pin and position 5 a wave pin of another category, so the two cover
    // both forms of the name after a rename.
    EXPECT_EQ(FriendlyName(instanceId, kPinKeys[2]), u"B mixer");
    EXPECT_EQ(FriendlyName(instanceId, kPinKeys[5]), u"B");
    EXPECT_EQ(Description(node.renderEndpoint), u"B");
}

#ifndef _WIN32
// A machine hive that refuses the writes: each category reports once, on the standard error
// stream, and the library still gets the name.
TEST_F(ApplyInstanceName, RefusedPinKeysAreReportedPerCategory) {
    const std::string id = addDevice();
    const std::unique_ptr<CInstance> wrapper = MakeInstance();
    // Set after the device and the instance exist, so the refusal affects the naming alone.
    ASSERT_TRUE(platform::setEnvironment("QUIRAL_ELEVATED", "0"));
    testing::internal::CaptureStderr();
    audioservice::ApplyInstanceName(interfacePath(id), *wrapper, u"Studio \u00c4",
                                    [](int, std::string_view) {});
    const std::string errors = testing::internal::GetCapturedStderr();
    // Restored before any of the comparisons, so a failed one cannot leave the refusal in force
    // for later tests.
    ASSERT_TRUE(platform::setEnvironment("QUIRAL_ELEVATED", "1"));
    const std::string line =
        "Failed to set KS pin name in registry key for Studio \xC3\x84: Cannot open from registry.\n";
    // Three lines for six pins: the first category has four of them and still reports once.
    EXPECT_EQ(errors, line + line + line);
    EXPECT_EQ(Command(*wrapper, R"({"get":{"processorname":null}})"),
              "{\"get\":{\"processorname\":\"Studio \xC3\x84\"}}");
}
#endif

// The administrator password of an instance, from the configuration the manager wrote.
class GetAdminPassword : public VdriverDaemonTest {
  protected:
    void SetUp() override {
        VdriverDaemonTest::SetUp();
        // A skip or a fatal failure in the base SetUp ends that function but not this one, so it
        // has to be asked for before folder_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        keyFile_ = folder_ / "stored-secret.key";
        std::ofstream out(keyFile_, std::ios::binary);
        // The key file is the raw key directly followed by the raw initialisation vector, with no
        // header or separator.
        out.write(reinterpret_cast<const char*>(key_.key.data()),
                  static_cast<std::streamsize>(key_.key.size()));
        out.write(reinterpret_cast<const char*>(key_.iv.data()),
                  static_cast<std::streamsize>(key_.iv.size()));
    }

    std::string Stored(std::string_view text) const {
        // Encrypts with the same key that SetUp wrote to the file, so a reader given keyFile_ can
        // recover the text.
        const crypto::SecretText made = crypto::Encrypt(text, key_);
        EXPECT_FALSE(made.error);
        return made.text;
    }

    // The shared and the instance's stored texts as the manager writes them; the instance's
    // configuration read from them.
    std::shared_ptr<audioservice::CConfigInstance> Configure(const std::string& shared,
                                                             const std::string& own) {
        // The shared password lies under parameters and the instance's own under its key in
        // instances; both use the value name AdminPassword.
        const std::u16string product = location_.companyKey + u"\\VELDOR.NX.drv";
        const auto parameters =
            hive().create(product + u"\\parameters", platform::registry_access::kAllAccess);
        const auto instance =
            hive().create(product + u"\\instances\\ROOT#MEDIA#0001", platform::registry_access::kAllAccess);
        EXPECT_TRUE(parameters && instance);
        EXPECT_EQ(parameters.value.setString(u"AdminPassword", platform::utf8ToUtf16(shared), false), 0u);
        EXPECT_EQ(instance.value.setString(u"Name", u"Studio", false), 0u);
        EXPECT_EQ(instance.value.setString(u"AdminPassword", platform::utf8ToUtf16(own), false), 0u);
        // A new configuration for each call, so nothing read for an earlier case survives. It is
        // kept in a member and thus stays alive while the returned instance is in use.
        configuration_ = std::make_unique<audioservice::CConfiguration>(location_);
        configuration_->ReadParameters();
        return configuration_->GetInstanceConfig(u"ROOT#MEDIA#0001");
    }

    // A fixed pattern, so runs are repeatable. As a member initialiser it is ready before SetUp
    // writes the key file.
    crypto::SecretKey key_ = [] {
        crypto::SecretKey key;
        for (std::size_t i = 0; i < key.key.size(); ++i)
            key.key[i] = static_cast<std::uint8_t>(5 + 11 * i);
        for (std::size_t i = 0; i < key.iv.size(); ++i)
            key.iv[i] = static_cast<std::uint8_t>(9 ^ (13 * i));
        return key;
    }();
    std::filesystem::path keyFile_;
    std::unique_ptr<audioservice::CConfiguration> configuration_;
};

TEST_F(GetAdminPassword, OwnElseSharedAndWhatAFailureLogs) {
    const auto capture = testing_support::MainLogCapture::Install(audioservice::kMainLogger);
    const std::vector<std::string> noLines;
    const std::string failed = "\"Password\" decrypt failed, return error ";
    struct Case {
        const char* what;
        std::string shared;
        std::string own;
        bool cipherFails;
        std::u16string password;
        std::vector<std::string> lines;  // "<severity> <text>"
    };
    // An own text wins over the shared one, and one that cannot be decrypted does not fall back to
    // it: "hello" gives an empty password although a shared one is stored. That case logs a single
    // line at severity 3, while the two other failures log their code at 9 and add a line at 2.
    const Case cases[] = {
        {"the instance's own", Stored("shared"), Stored("own \xC3\xA9"), false, u"own \u00e9", noLines},
        {"the shared one", Stored("shared"), "", false, u"shared", noLines},
        {"none", "", "", false, u"", noLines},
        {"kept in clear", Stored("shared"), "hello", false, u"", {"3 " + failed + "-1"}},
        {"too long",
         "",
         std::string(87384, 'A'),
         false,
         u"",
         {"9 " + failed + "-2", "2 Failed to decrypt password"}},
        {"the cipher fails",
         "",
         Stored("own"),
         true,
         u"",
         {"9 " + failed + "-4", "2 Failed to decrypt password"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto instance = Configure(c.shared, c.own);
        // Fatal, as the instance is dereferenced below.
        ASSERT_NE(instance, nullptr);
        // The reader is made for each case because the cipher provider is part of it; the one
        // without algorithms makes decryption fail although text and key are good.
        const audioservice::CSecretReader reader(
            [](std::string_view) {}, keyFile_,
            c.cipherFails ? crypto::CipherProvider::withoutAlgorithms() : crypto::CipherProvider::standard());
        // Drops what was logged while the configuration was read, so the comparison below sees the
        // lines of GetAdminPassword alone.
        capture->Take();
        EXPECT_EQ(instance->GetAdminPassword(reader), c.password);
        EXPECT_EQ(capture->TakeTexts(), c.lines);
    }
    logcore::getLogger(audioservice::kMainLogger)->setAppenders({});
}

}  // namespace
