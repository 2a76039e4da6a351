// ctest-labels: concurrency
// One CProcessing per process: CTest runs every test of this file in a process of its own.
#include "audioservice/processing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "audioservice/instance_watcher.h"
#include "audioservice/text.h"
#include "crypto/stored_secret.h"
#include "platform/loopback_socket.h"
#include "service_fixture.h"
#include "free_port.h"

namespace {

using audioservice::CProcessing;
using audioservice::InstanceIdFromInterfacePath;
using audioservice::ToUtf8;
namespace keyword = audioservice::trace_keyword;

// Passed where the trace sink's waits and counts take the event's opcode, next to the event name
// and the instance's name or id.
constexpr std::uint8_t kStart = 1;

// Proves only that something accepts a connection on the IPv4 loopback port; nothing is sent. The
// error code is dropped because a refused connection is just the answer false.
bool Listens(std::uint16_t port) {
    int error = 0;
    const platform::SocketHandle s =
        platform::connectTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), port, &error);
    if (s == platform::kNoSocket) return false;
    platform::closeSocket(s);
    return true;
}

// The manager's side of the configuration, and the instance manager with its run on a thread.
class ProcessingTest : public ServiceTest {
  protected:
    // The order matters: the run thread uses processing_, so it is joined first, then the watcher
    // is stopped, and only then is the manager destroyed, before the base fixture takes down what
    // it stood on. A failed ASSERT leaves the test body early, possibly with the run still going
    // or with no manager made, hence the checks.
    void TearDown() override {
        EndRun();
        if (processing_) processing_->Watcher().Stop();
        processing_.reset();
        ServiceTest::TearDown();
    }

    platform::RegistryKey Key(const std::u16string& below) {
        auto key = hive().create(location_.companyKey + u"\\VELDOR.NX.drv\\" + below,
                                 platform::registry_access::kAllAccess);
        EXPECT_TRUE(key) << key.error;
        return std::move(key.value);
    }
    // The id is a single key name here, with no backslash in it: the same id later fits between
    // "##?#" and "#{" in a device class path.
    platform::RegistryKey InstanceKey(const std::u16string& id) { return Key(u"instances\\" + id); }

    // A device with its name written before the service sees it; its instance id.
    std::u16string Device(const std::u16string& name) {
        const std::string device = addDevice();
        const std::u16string id = InstanceIdFromInterfacePath(interfacePath(device));
        EXPECT_EQ(InstanceKey(id).setString(u"Name", name, false), 0u);
        // Kept in call order, so devices_[0] belongs to the first Device call of a test.
        devices_.push_back(device);
        return id;
    }

    CProcessing& Make() {
        // emplace destroys a manager already held before it builds the next, which keeps to the
        // limit of one per process.
        processing_.emplace(loader_, stop_, location_);
        return *processing_;
    }
    void StartRun() {
        // The thread reaches the manager through the fixture, so processing_ must stay in place
        // until EndRun has joined.
        run_ = std::thread([this] { processing_->Run(); });
    }
    void EndRun() {
        // Makes a second call harmless: a test may end the run itself, and TearDown calls this
        // again.
        if (!run_.joinable()) return;
        // The join returns only once Run has seen this event, so it has to be set first.
        stop_.set();
        run_.join();
    }

    platform::ManualResetEvent stop_;
    std::optional<CProcessing> processing_;
    std::thread run_;
    std::vector<std::string> devices_;
};

TEST_F(ProcessingTest, ALibraryOfOtherFixedSettingsIsRefused) {
    // The device added below is present when Start runs, so the missing "Instance added" line
    // shows that the refusal came before any instance was made for it.
    ASSERT_EQ(set_("sample_rate", "44100"), 0);
    Device(u"Studio");
    EXPECT_FALSE(Make().Start());
    set_("sample_rate", "48000");
    EXPECT_EQ(log_->Count("The DLL has incompatible settings with this software"), 1u);
    EXPECT_EQ(
        log_->Count("Instance added: " + ToUtf8(InstanceIdFromInterfacePath(interfacePath(devices_[0])))),
        0u);
}

TEST_F(ProcessingTest, EachPresentDeviceGetsItsOwnInstance) {
    Trace(keyword::kLifeCycle);
    const std::uint16_t ports[] = {testing_support::FreePort(), testing_support::FreePort()};
    const std::u16string ids[] = {Device(u"Left"), Device(u"Right")};
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(InstanceKey(ids[k]).setDword(u"HttpPort", ports[k]), 0u);

    ASSERT_TRUE(Make().Start());
    for (int k = 0; k < 2; ++k) {
        const std::string name = k == 0 ? "Left" : "Right";
        SCOPED_TRACE(name);
        EXPECT_EQ(log_->Count("Instance added: " + ToUtf8(ids[k])), 1u);
        EXPECT_TRUE(std::filesystem::is_directory(location_.storageRoot / std::filesystem::path(ids[k])));
        // Fatal, since the later steps compare and remove these instances and mean nothing without
        // them.
        ASSERT_NE(processing_->FindInstance(ids[k]), nullptr);
        ASSERT_TRUE(trace_sink_.WaitFor("Opening driver", 2, name));
        EXPECT_TRUE(Listens(ports[k]));
    }
    EXPECT_NE(processing_->FindInstance(ids[0]), processing_->FindInstance(ids[1]));
    EXPECT_EQ(log_->Count("Failed to start Webserver for Left") +
                  log_->Count("Failed to start Webserver for Right"),
              0u);

    // An arrival for an id that has its instance keeps the running one.
    const auto first = processing_->FindInstance(ids[0]);
    processing_->AddInstance(interfacePath(devices_[0]));
    EXPECT_EQ(processing_->FindInstance(ids[0]), first);
    // One start event for this id in total: a second instance, even one dropped at once, would
    // have raised another.
    EXPECT_EQ(trace_sink_.CountOf("WDM thread", kStart, ToUtf8(ids[0])), 1u);

    // A removal: the instance goes, the key and the folder stay; an unknown one logs nothing.
    const std::size_t lines = log_->Lines().size();
    processing_->RemoveInstance(u"\\\\?\\ROOT#NOTHING#0000#{3911a89f-3f37-40a2-bcac-7a81a0906668}");
    EXPECT_EQ(log_->Lines().size(), lines);
    processing_->RemoveInstance(interfacePath(devices_[0]));
    EXPECT_EQ(processing_->FindInstance(ids[0]), nullptr);
    EXPECT_EQ(log_->Count("Instance removed: " + ToUtf8(ids[0])), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(location_.storageRoot / std::filesystem::path(ids[0])));
}

TEST_F(ProcessingTest, ASharedParameterChangeRestartsEveryInstanceOnce) {
    Trace(keyword::kLifeCycle);
    Device(u"Left");
    Device(u"Right");
    ASSERT_TRUE(Make().Start());
    // Only this test puts Run on its thread: the shared parameters are followed there, while the
    // test of an instance's own key below gets its changes applied without it.
    StartRun();
    // Both first starts must be through before the parameter is written; otherwise the counts of
    // "Creating process" below would not separate start from restart.
    for (const char* name : {"Left", "Right"})
        ASSERT_TRUE(trace_sink_.WaitFor("Opening driver", 2, name));

    ASSERT_EQ(Key(u"parameters").setString(u"SSLCertificate", u"/certs/a.pem", false), 0u);
    ASSERT_TRUE(log_->WaitFor("Global parameters changed, reloading all units"));
    // Count 2 for each name: one from Start, one from the reload.
    for (const char* name : {"Left", "Right"})
        ASSERT_TRUE(log_->WaitFor(std::string("Creating process for ") + name, 2));
    EXPECT_EQ(platform::getEnvironment("SSL_CERTIFICATE_PATH"), "/certs/a.pem");

    // A value that is none of the shared ones restarts nothing; the change after it restarts once.
    ASSERT_EQ(Key(u"parameters").setString(u"Unrelated", u"x", false), 0u);
    ASSERT_EQ(Key(u"parameters").setString(u"SSLPrivate", u"/certs/a.key", false), 0u);
    for (const char* name : {"Left", "Right"})
        ASSERT_TRUE(log_->WaitFor(std::string("Creating process for ") + name, 3));
    // The exact counts are read after the join, when the run can't add another line.
    EndRun();
    EXPECT_EQ(log_->Count("Global parameters changed, reloading all units"), 2u);
    EXPECT_EQ(platform::getEnvironment("SSL_PRIVATE_PATH"), "/certs/a.key");
    for (const char* name : {"Left", "Right"})
        EXPECT_EQ(log_->Count(std::string("Creating process for ") + name), 3u);
}

TEST_F(ProcessingTest, ChangesWrittenBackToBackWhileAudioRunsAreAllApplied) {
    Trace(keyword::kLifeCycle | keyword::kRegistry);
    ASSERT_EQ(control().setPaced(true), 0u);  // audio runs for as long as the test: at its own pace
    const std::u16string id = Device(u"Studio");
    ASSERT_TRUE(Make().Start());
    // Writing before the watch has started could let the values be taken up by the first read,
    // with no change event to wait for.
    ASSERT_TRUE(trace_sink_.WaitFor("registry watch", kStart, "Studio"));

    const std::uint16_t port = testing_support::FreePort();
    const crypto::SecretText password = crypto::Encrypt("s\xC3\xA9same");
    ASSERT_FALSE(password.error);
    platform::RegistryKey key = InstanceKey(id);
    // The quotes are there to test escaping on the way to the library, and their absence from the
    // escaping in the device's friendly name.
    ASSERT_EQ(key.setString(u"Name", u"On \"Air\"", false), 0u);
    ASSERT_EQ(key.setString(u"AdminPassword", platform::utf8ToUtf16(password.text), false), 0u);
    ASSERT_EQ(key.setDword(u"HttpPort", port), 0u);

    // Written as name, password, port, yet the password is applied last, so the order of the
    // writes doesn't set the order of the work.
    for (const char* change :
         {"Registry change: Web change", "Registry change: Name change", "Registry change: Password change"})
        ASSERT_TRUE(trace_sink_.WaitFor([&](const WaitingTraceSink::Event& e) { return e.name == change; }))
            << change;
    // The password change is the last to apply: everything is in place once its account is.
    ASSERT_TRUE(trace_sink_.WaitFor([&](const WaitingTraceSink::Event& e) {
        return e.name == "Registry change: Password change" &&
               Journal().find("secret_clear") != std::string::npos;
    }));
    const std::string journal = Journal();
    // The name is escaped twice: a quote becomes \" in the JSON text and then \\\" when the
    // journal quotes that text.
    EXPECT_NE(journal.find(R"({ \"set\": { \"processorname\":\"On \\\"Air\\\"\"}})"), std::string::npos)
        << journal;
    // The registry held the encrypted text, so the clear password in the journal shows that it was
    // decrypted on the way.
    EXPECT_NE(journal.find("\\\"secret_clear\\\":\\\"s\xC3\xA9same\\\"},\\\"setup_is_admin\\\":true}}}"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("Webserver "), std::string::npos);
    EXPECT_TRUE(Listens(port));

    // The name also has to reach the capture pin's device interface key, where it stands as plain
    // text without any escaping.
    const std::u16string capture =
        u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
        u"{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\##?#" +
        id + u"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\#WaveCapture\\Device Parameters";
    auto pin = platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine)
                   .open(capture, platform::registry_access::kRead);
    ASSERT_TRUE(pin) << pin.error;
    EXPECT_EQ(pin.value.getString(u"FriendlyName").value, u"On \"Air\"");

    // The audio went on: the library instance was never restarted.
    EXPECT_EQ(log_->Count("Creating process for Studio"), 1u);
    // Together with the single process start above, this rules out a stop and restart hidden
    // behind the applied changes.
    EXPECT_EQ(log_->Count("Instance stopping for Studio"), 0u);
}

TEST_F(ProcessingTest, ADeviceWithoutConfigurationGetsNoInstance) {
    Trace(keyword::kLifeCycle);
    ASSERT_TRUE(Make().Start());
    // The instances key goes from under the manager: no instance key can be made below it.
    ASSERT_EQ(hive().deleteTree(location_.companyKey + u"\\VELDOR.NX.drv\\instances"), 0u);
    // Calls addDevice directly, because Device would write a name and so create the instance key
    // again. Coming after Start, the device reaches the manager as an arrival.
    const std::string device = addDevice();
    ASSERT_TRUE(log_->WaitFor("Failed to create instance : Cannot open from registry."));
    EXPECT_EQ(processing_->FindInstance(InstanceIdFromInterfacePath(interfacePath(device))), nullptr);
    // Life cycle tracing is on, so an empty list means that no part of an instance had begun to
    // run.
    EXPECT_TRUE(trace_sink_.Events().empty());
}

TEST_F(ProcessingTest, OnlyOneInstanceManagerPerProcess) {
    Make();
    try {
        // The first manager is still alive in processing_. Any exception other than
        // std::runtime_error leaves the try block and fails the test too.
        CProcessing second(loader_, stop_, location_);
        FAIL() << "a second instance manager was made";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can not have multiple CProcessing instances");
    }
}

}  // namespace
