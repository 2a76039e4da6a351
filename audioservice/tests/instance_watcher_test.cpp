// The device interface watcher against a stand-in daemon of the test's own.

#include "audioservice/instance_watcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vdriver_daemon.h"

namespace {

using audioservice::InstanceIdFromInterfacePath;

std::u16string u16(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

// What the subclass was told, in order: "+path" arrival, "-path" removal, "=path" removed.
class RecordingWatcher final : public audioservice::CInstanceWatcher {
  public:
    using CInstanceWatcher::CInstanceWatcher;
    // Stop has to run here, while this class's overrides and vector still exist. In the base
    // destructor, virtual calls would no longer reach them.
    ~RecordingWatcher() override { Stop(); }

    // Returns a copy of the events once there are at least count of them, or whatever has come
    // after 20 seconds. A missing report thus shows up as a failed comparison in the test, not as
    // a hang.
    std::vector<std::u16string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
        return events_;
    }

    std::vector<std::u16string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    // All three kinds go into one vector under one lock, so their order relative to each other is
    // kept. The notification wakes waitFor, which checks the size again.
    void add(char16_t kind, const std::u16string& path) {
        std::lock_guard lock(mutex_);
        events_.push_back(kind + path);
        changed_.notify_all();
    }
    void OnInterfaceArrival(const std::u16string& path) override { add(u'+', path); }
    void OnInterfaceRemoval(const std::u16string& path) override { add(u'-', path); }
    void OnInterfaceRemoved(const std::u16string& path) override { add(u'=', path); }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::u16string> events_;
};

TEST(InstanceIdFromInterfacePath, TakesTheDeviceIdOutOfThePath) {
    struct Case {
        std::u16string_view path;
        std::u16string_view id;
    };
    // For the first path, the four characters of the prefix are dropped and everything from "#{"
    // on is cut, which leaves ROOT#MEDIA#0000. Backslashes that remain become "#", as in the path
    // without a class. If nothing stands between the prefix and "#{", the id is empty.
    for (const Case& c : {
             Case{u"\\\\?\\ROOT#MEDIA#0000#{3911a89f-3f37-40a2-bcac-7a81a0906668}\\control",
                  u"ROOT#MEDIA#0000"},
             Case{u"\\\\?\\ROOT#MEDIA#0000#{3911a89f-3f37-40a2-bcac-7a81a0906668}\\Control",
                  u"ROOT#MEDIA#0000"},
             Case{u"\\\\?\\ROOT#MEDIA#0012#{3911A89F-3F37-40A2-BCAC-7A81A0906668}", u"ROOT#MEDIA#0012"},
             Case{u"\\\\?\\ROOT\\MEDIA\\0000", u"ROOT#MEDIA#0000"},  // no class: only the prefix goes
             Case{u"\\\\?\\#{x}", u""},
             Case{u"\\\\?\\", u"##?#"},  // four characters or fewer are all kept
             Case{u"a\\b", u"a#b"},
             Case{u"", u""},
         })
        EXPECT_EQ(InstanceIdFromInterfacePath(c.path), c.id) << platform::utf16ToUtf8(c.path);
}

using InstanceWatcher = VdriverDaemonTest;

TEST_F(InstanceWatcher, TheIdOfADevicesPathIsItsInstanceId) {
    const std::string id = addDevice();
    std::u16string instanceId = u16(id);
    // The device id is written with backslashes and the instance id with "#", so they are equal
    // only after this replacement.
    std::replace(instanceId.begin(), instanceId.end(), u'\\', u'#');
    for (const char16_t* control : {u"\\Control", u"\\control"})
        EXPECT_EQ(InstanceIdFromInterfacePath(interfacePath(id) + control), instanceId);
}

TEST_F(InstanceWatcher, NoDevicePresentReportsNothing) {
    RecordingWatcher watcher;
    EXPECT_TRUE(watcher.Start());
    EXPECT_TRUE(watcher.KnownPaths().empty());
    watcher.Stop();
    EXPECT_TRUE(watcher.events().empty());
}

TEST_F(InstanceWatcher, FollowsThePresentArrivingAndLeavingDevices) {
    const std::string first = addDevice();
    const std::string second = addDevice();
    const std::u16string a = interfacePath(first);
    const std::u16string b = interfacePath(second);

    RecordingWatcher watcher;
    ASSERT_TRUE(watcher.Start());
    // Read without waiting: the devices already present are reported before Start returns, in the
    // order they were added.
    EXPECT_EQ(watcher.events(), (std::vector<std::u16string>{u'+' + a, u'+' + b}));

    // A new node arrives; a removed one is reported going, then gone, and the others keep their order.
    const std::string third = addDevice();
    const std::u16string c = interfacePath(third);
    // Arrivals after Start come at a time of their own, so the test has to wait for the third
    // event.
    EXPECT_EQ(watcher.waitFor(3).back(), u'+' + c);
    ASSERT_EQ(control().removeDevice(first), 0u);
    // Three arrivals and the two reports of one removal make five.
    const auto events = watcher.waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], u'-' + a);
    EXPECT_EQ(events[4], u'=' + a);
    // The removed path has left the list, and the remaining ones have not changed places.
    EXPECT_EQ(watcher.KnownPaths(), (std::vector<std::u16string>{b, c}));

    // Stop: every known path going in list order, then gone from the last one back.
    watcher.Stop();
    const auto stopped = watcher.events();
    // The first five events were checked above; only those that Stop added are compared.
    EXPECT_EQ(std::vector<std::u16string>(stopped.begin() + 5, stopped.end()),
              (std::vector<std::u16string>{u'-' + b, u'-' + c, u'=' + c, u'=' + b}));
    EXPECT_TRUE(watcher.KnownPaths().empty());

    // After Stop nothing more is reported.
    ASSERT_EQ(control().removeDevice(second), 0u);
    // The size is the same as before the removal, so the device that left after Stop added no
    // event.
    EXPECT_EQ(watcher.events().size(), stopped.size());
}

TEST_F(InstanceWatcher, ANodeCreatedWhileStartedArrivesOnce) {
    RecordingWatcher watcher;
    ASSERT_TRUE(watcher.Start());
    const std::string id = addDevice();
    // The whole list is compared, so a second arrival of the same path already present would fail
    // here.
    EXPECT_EQ(watcher.waitFor(1), (std::vector<std::u16string>{u'+' + interfacePath(id)}));
    // Starting again lists the present device, which is known already.
    EXPECT_TRUE(watcher.Start());
    // Still one event: a path that is known is not reported again by the new listing.
    EXPECT_EQ(watcher.events().size(), 1u);
}

}  // namespace
