// Endpoint names and the endpoint notification client against a stand-in daemon of the test's own.

#include "audioservice/endpoint_names.h"

#include "platform/com.h"
#include "vdriver_daemon.h"

namespace {

using audioservice::CAudioDriver_Watcher;

// The sink captures this object's address, so the object must stay in place and outlive whatever
// holds the sink. The tests declare it before the watcher for that reason.
struct LogRecords {
    std::vector<std::pair<int, std::string>> records;
    audioservice::DeviceLog sink() {
        return [this](int severity, std::string_view message) { records.emplace_back(severity, message); };
    }
    // Lower numbers are more severe, hence the comparison with <=.
    bool anyAtError() const {
        for (const auto& r : records)
            if (r.first <= logcore::kError) return true;
        return false;
    }
};

class EndpointNames : public VdriverDaemonTest {
  protected:
    // The description of an endpoint in any state, as the sound settings would show it.
    static std::u16string description(const std::string& endpointId) {
        EXPECT_TRUE(platform::comInitialize());
        // Stays in place when no id matches, so a missing endpoint cannot be mistaken for one with
        // an empty description.
        std::u16string text = u"<no such endpoint>";
        {
            // The block destroys the enumerator before comUninitialize, since a COM object must be
            // released while COM is still initialised on the thread.
            platform::EndpointEnumerator endpoints;
            std::uint32_t count = 0;
            // 0xF asks for endpoints in all states. With active ones alone, the test that disables
            // an endpoint could not read its name back.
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
};

TEST_F(EndpointNames, BothEndpointsOfTheDeviceGetTheName) {
    // A second device that must keep its description, which shows that the endpoints are picked by
    // device and not all renamed.
    const std::string other = addDevice();
    const std::string id = addDevice();
    const vdriver::NodeInfo node = control().nodeInfo(id);
    const std::u16string untouched = description(control().nodeInfo(other).renderEndpoint);
    LogRecords log;
    // The counters run for the whole process, so differences are compared. The description calls
    // in between add balanced pairs and do not disturb the result.
    const auto com = platform::comCallCounts();

    audioservice::SetEndpointNames(interfacePath(id), u"Studio Ä", log.sink());
    EXPECT_EQ(description(node.renderEndpoint), u"Studio Ä");
    EXPECT_EQ(description(node.captureEndpoint), u"Studio Ä");
    EXPECT_EQ(description(control().nodeInfo(other).renderEndpoint), untouched);
    EXPECT_FALSE(log.anyAtError());
    const auto after = platform::comCallCounts();
    EXPECT_EQ(after.initialised - com.initialised, after.uninitialised - com.uninitialised);
}

// State is judged for each endpoint, not for the device: the disabled render endpoint keeps its
// old text while the capture endpoint of the same device is renamed.
TEST_F(EndpointNames, AnInactiveEndpointKeepsItsName) {
    const std::string id = addDevice();
    const vdriver::NodeInfo node = control().nodeInfo(id);
    // Read before the endpoint is disabled, so the later comparison is with the name the device
    // came with.
    const std::u16string before = description(node.renderEndpoint);
    ASSERT_EQ(control().setEndpointState(node.renderEndpoint, platform::kEndpointDisabled), 0u);

    audioservice::SetEndpointNames(interfacePath(id), u"Studio B",
                                   audioservice::DeviceLog([](int, std::string_view) {}));
    EXPECT_EQ(description(node.renderEndpoint), before);
    EXPECT_EQ(description(node.captureEndpoint), u"Studio B");
}

TEST_F(EndpointNames, AMissingDeviceNamesNothing) {
    LogRecords log;
    audioservice::SetEndpointNames(u"\\\\?\\ROOT#MEDIA#0099#{3911a89f-3f37-40a2-bcac-7a81a0906668}", u"x",
                                   log.sink());
    // Fatal on purpose, because back() on an empty vector is undefined.
    ASSERT_FALSE(log.records.empty());
    // rfind with position 0 tests for a prefix; what follows the colon is left open, as the
    // system's error text may differ.
    EXPECT_EQ(log.records.back().second.rfind("SetupDiEnumDeviceInfo failed: ", 0), 0u)
        << log.records.back().second;
}

TEST_F(EndpointNames, TheNotificationClientRegistersOnceAndAnswersItsInterfacesOnly) {
    LogRecords log;
    // Taken before the watcher exists, so the differences at the end cover its whole life.
    const auto com = platform::comCallCounts();
    {
        CAudioDriver_Watcher watcher(log.sink());
        EXPECT_TRUE(watcher.RegisterEndpointNotification());
        EXPECT_TRUE(watcher.RegisterEndpointNotification());  // again: the old registration goes first
        EXPECT_EQ(control().records(),
                  (std::vector<std::string>{"endpoint client registered", "endpoint client unregistered",
                                            "endpoint client registered"}));

        // Starts as a non-null pointer so that a call which leaves it untouched shows up. The
        // refused query further down must set it to null, as COM requires.
        void* object = &log;
        EXPECT_EQ(watcher.QueryInterface(audioservice::kIidMMNotificationClient, &object),
                  platform::endpoint_result::kOk);
        EXPECT_EQ(object, &watcher);
        EXPECT_EQ(watcher.QueryInterface(audioservice::kIidUnknown, &object), platform::endpoint_result::kOk);
        // 0x80004002 is E_NOINTERFACE; the cast is needed because the literal does not fit a
        // signed 32-bit value.
        EXPECT_EQ(watcher.QueryInterface(platform::kVirtualAudioInterfaceClass, &object),
                  static_cast<std::int32_t>(0x80004002));
        EXPECT_EQ(object, nullptr);
        // The count starts at 1, the two successful queries make it 3 and this call 4;
        // registration adds none. The three releases take it back to 1 and must stop there,
        // because the watcher is a local object and the last release would delete it.
        EXPECT_EQ(watcher.AddRef(), 4u);
        EXPECT_EQ(watcher.Release(), 3u);
        EXPECT_EQ(watcher.Release(), 2u);
        EXPECT_EQ(watcher.Release(), 1u);
        EXPECT_EQ(watcher.onDeviceAdded(u"x"), platform::endpoint_result::kOk);
    }
    // Its end gives back the registration and its one COM initialisation.
    EXPECT_EQ(control().records().back(), "endpoint client unregistered");
    const auto after = platform::comCallCounts();
    // One initialisation although registration ran twice: registering again must not initialise
    // COM a second time.
    EXPECT_EQ(after.initialised - com.initialised, 1u);
    EXPECT_EQ(after.uninitialised - com.uninitialised, 1u);
    EXPECT_TRUE(log.records.empty());
}

// On the heap, unlike in the test above, since the count starts at 1 and this single release ends
// the object. The pointer must not be used afterwards.
TEST(AudioDriverWatcher, TheLastReleaseDeletesIt) {
    auto* watcher = new CAudioDriver_Watcher(audioservice::DeviceLog([](int, std::string_view) {}));
    EXPECT_EQ(watcher->Release(), 0u);  // the sanitizers see a leak or a double delete
}

}  // namespace
