// ctest-labels: concurrency
// The device layer (platform/devices.h) against a stand-in daemon of the test's own.

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/process.h"
#ifndef _WIN32
#include <sndfile.h>
#endif
#include "platform/whole_file.h"
#include "vdriver/stream.h"
#include "vdriver_fixture.h"

namespace {

using platform::DeviceNotifyAction;
namespace err = platform::device_error;

constexpr char16_t kHardwareId[] = u"Root\\VirtualAudioVeldor";

std::u16string fixturePath() {
    return platform::utf8ToUtf16(QUIRAL_VDRIVER_INF_FIXTURE);
}

// Logs under kind 'c', which tells a class notification from the 'h' of a handle registration. The
// context is dereferenced, so a registration that can deliver needs a NotificationLog there that
// outlives it.
std::uint32_t onClass(void* context, DeviceNotifyAction action, std::u16string_view link) {
    static_cast<NotificationLog*>(context)->add('c', action, link);
    return 0;
}

// What the service's channel does with a query-remove: cancel, and let the transferring side
// close the handle.
struct ClosingOwner {
    NotificationLog log;
    // Atomic, because the callback can take the handle away while the test still works with it.
    std::atomic<platform::ChannelHandle> handle{platform::kNoChannel};
    // False leaves the channel open at a query-remove, which makes the removal end in a refusal.
    bool closeOnQuery = true;
};

std::uint32_t onHandle(void* context, DeviceNotifyAction action, std::u16string_view link) {
    auto* owner = static_cast<ClosingOwner*>(context);
    owner->log.add('h', action, link);
    // The cancel comes first, so that a pending transfer ends before its handle is closed. The
    // exchange leaves kNoChannel behind: a later use of the owner's handle does not meet the
    // closed one.
    if (action == DeviceNotifyAction::kQueryRemove && owner->closeOnQuery) {
        platform::cancelChannelIo(owner->handle);
        platform::closeChannel(owner->handle.exchange(platform::kNoChannel));
    }
    return 0;
}

// The steps of the service's device creation, up to the instance id.
std::u16string createRootDevice() {
    // The checks are EXPECT because ASSERT returns without a value and cannot stand in a function
    // that returns a string. A failed step therefore shows up together with the failures it causes
    // further down.
    const platform::InfClass cls = platform::readInfClass(fixturePath());
    EXPECT_EQ(cls.error, 0u);
    // The steps build on one another: the element is created under its class, gets its hardware
    // ids, is registered, and then takes its driver. The package has to be in the store by then,
    // otherwise installDriver gives kNoCompatDrivers.
    platform::NewDeviceNode node(cls.classGuid);
    EXPECT_EQ(node.error(), 0u);
    EXPECT_EQ(node.createElement(cls.className), 0u);
    EXPECT_EQ(node.setHardwareIds({kHardwareId}), 0u);
    EXPECT_EQ(node.registerNode(), 0u);
    EXPECT_EQ(node.installDriver().error, 0u);
    std::u16string id;
    EXPECT_EQ(node.instanceId(id), 0u);
    return id;
}

std::vector<std::byte> bytesOf(const std::vector<std::int32_t>& samples) {
    // Four bytes a sample in the machine's own byte order, with the channels left interleaved as
    // they are in the vector.
    std::vector<std::byte> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// One whole transfer as the service's channel makes it.
platform::ChannelTransfer::Completion transfer(platform::ChannelTransfer& t, platform::ChannelHandle h,
                                               bool write, std::span<std::byte> buffer) {
    const std::uint32_t issued = write ? t.issueWrite(h, buffer) : t.issueRead(h, buffer);
    // Any result but kIoPending means that the transfer ended at its issue. There is nothing to
    // wait for then, so the issue's error is returned with 0 bytes and complete() is not called.
    if (issued != err::kIoPending) return {issued, 0};
    return t.complete();
}

}  // namespace

TEST_F(VdriverTest, EmptyInterfaceListHoldsOnlyTheFinalEmptyText) {
    const platform::InterfaceList list = platform::presentInterfaces(platform::kVirtualAudioInterfaceClass);
    EXPECT_EQ(list.result, platform::config_result::kSuccess);
    // Each path in the list ends with a NUL and one more NUL ends the list. With no device present
    // that last one remains alone.
    EXPECT_EQ(list.buffer, std::u16string(1, u'\0'));
    EXPECT_TRUE(platform::interfacePaths(list.buffer).empty());
}

TEST_F(VdriverTest, NodeCreationGivesAnArrivalOfItsInterface) {
    // Declared before the registration, so it is destroyed after it and the callback's context
    // stays valid for as long as the registration exists.
    NotificationLog log;
    platform::DeviceNotification registration;
    // Registered before the device is created, so that the arrival cannot come too early to be
    // seen.
    ASSERT_EQ(platform::registerInterfaceNotification(platform::kVirtualAudioInterfaceClass, onClass, &log,
                                                      registration),
              platform::config_result::kSuccess);
    ASSERT_EQ(platform::installDriverPackage(fixturePath()).error, 0u);

    const std::u16string id = createRootDevice();
    EXPECT_EQ(id, u"ROOT\\MEDIA\\0000");
    const std::u16string path = u"\\\\?\\ROOT#MEDIA#0000#{3911a89f-3f37-40a2-bcac-7a81a0906668}";
    const auto entries = log.waitFor(1);
    // ASSERT, since the entry is indexed right after. The count also shows that creating one node
    // gave one arrival by the time the wait ended.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, DeviceNotifyAction::kInterfaceArrival);
    EXPECT_EQ(entries[0].link, path);

    const platform::InterfaceList list = platform::presentInterfaces(platform::kVirtualAudioInterfaceClass);
    ASSERT_EQ(platform::interfacePaths(list.buffer).size(), 1u);
    EXPECT_EQ(platform::interfacePaths(list.buffer)[0], path);
    // One NUL ends the path and one ends the list: 58 characters of path make a buffer of 60.
    EXPECT_EQ(list.buffer.size(), path.size() + 2);

    platform::DeviceList devices(platform::kVirtualAudioInterfaceClass, {}, true);
    std::vector<std::u16string> hardwareIds;
    EXPECT_EQ(devices.hardwareIds(0, hardwareIds), 0u);
    EXPECT_EQ(hardwareIds, std::vector<std::u16string>{kHardwareId});
    // Index 0 is the one device, so index 1 is past the end. kNoMoreItems is how an enumeration
    // ends.
    EXPECT_EQ(devices.element(1), err::kNoMoreItems);
}

TEST_F(VdriverTest, NodeInstallationNeedsItsDriverInTheStore) {
    // No package is installed in this test, so the node can be created and registered, and the
    // driver step is the one that fails.
    platform::NewDeviceNode node(platform::kVirtualAudioInterfaceClass);
    ASSERT_EQ(node.createElement(u"MEDIA"), 0u);
    ASSERT_EQ(node.setHardwareIds({kHardwareId}), 0u);
    ASSERT_EQ(node.registerNode(), 0u);
    EXPECT_EQ(node.installDriver().error, err::kNoCompatDrivers);
    // The node that failed is taken away again, as the service does.
    EXPECT_EQ(node.removeNode().error, 0u);
    // The node object still gives its id after the removal. The id is needed to ask the daemon
    // whether the device is really gone.
    std::u16string id;
    ASSERT_EQ(node.instanceId(id), 0u);
    EXPECT_EQ(control().nodeInfo(platform::utf16ToUtf8(id)).error, err::kNoSuchDevinst);
}

TEST_F(VdriverTest, DriverStoreRefusesTheSameOrAnOlderVersion) {
    std::string text;
    std::string reason;
    ASSERT_TRUE(platform::readWholeFile(QUIRAL_VDRIVER_INF_FIXTURE, text, reason)) << reason;
    // Has to match the fixture's line character for character. The check below stops the test if
    // it does not, because replace() would otherwise throw on the position npos.
    const std::string current = "DriverVer=03/02/2026,1.0.0.0";
    ASSERT_NE(text.find(current), std::string::npos);
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vdriver-store-" + std::to_string(platform::currentProcessId()));
    struct Case {
        const char* driverVer;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"DriverVer=03/02/2026,1.0.0.0", 0},                  // first install
        {"DriverVer=03/02/2026,1.0.0.0", err::kNoMoreItems},  // the same again
        {"DriverVer=01/02/2026,9.0.0.0", err::kNoMoreItems},  // an older date, whatever the version
        {"DriverVer=03/02/2026,0.9.0.0", err::kNoMoreItems},  // the same date, an older version
        {"DriverVer=03/02/2026,1.0.0.1", 0},                  // a newer version
        {"DriverVer=04/01/2026,1.0.0.0", 0},                  // a newer date
    };
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        // A fresh copy each time, since the text being replaced has to be found again in the next
        // case.
        std::string variant = text;
        variant.replace(variant.find(current), current.size(), c.driverVer);
        const auto inf = folder / "VirtualAudioVeldor.inf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the install reads it. Binary mode keeps the line ends as they were read.
        std::ofstream(inf, std::ios::binary | std::ios::trunc) << variant;
        EXPECT_EQ(platform::installDriverPackage(platform::utf8ToUtf16(inf.string())).error, c.error)
            << c.driverVer;
    }
    std::filesystem::remove_all(folder);

    // A package in the store is not enough: an update needs a device with that hardware id. The
    // same call succeeds once addDevice has made one, although the fixture's 03/02/2026 is older
    // than the 04/01/2026 installed above.
    EXPECT_EQ(platform::updateDevicesOfHardwareId(kHardwareId, fixturePath()).error, err::kNoSuchDevinst);
    addDevice();
    EXPECT_EQ(platform::updateDevicesOfHardwareId(kHardwareId, fixturePath()).error, 0u);
    EXPECT_EQ(platform::installDriverPackage(u"no such package.inf").error, err::kFileNotFound);

    // A needed restart is reported beside a success and not as an error, so callers have to look
    // at both fields.
    ASSERT_EQ(control().setRestartNeeded(true), 0u);
    const platform::DeviceChange update = platform::updateDevicesOfHardwareId(kHardwareId, fixturePath());
    EXPECT_EQ(update.error, 0u);
    EXPECT_TRUE(update.restartNeeded);
}

TEST_F(VdriverTest, ChannelOpensOnceAtATime) {
    const std::string id = addDevice();
    const std::string interfacePath = control().nodeInfo(id).interfacePath;
    std::uint32_t error = 0;
    // Opened as "Control" here and as "control" below. The sharing violation thus also shows that
    // both spellings lead to the same channel.
    const platform::ChannelHandle first = platform::openChannel(u16(interfacePath + "\\Control"), error);
    ASSERT_NE(first, platform::kNoChannel);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(platform::openChannel(u16(interfacePath + "\\control"), error), platform::kNoChannel);
    EXPECT_EQ(error, err::kSharingViolation);
    // The close has to release the channel at once, because the next open follows without any
    // wait.
    platform::closeChannel(first);
    const platform::ChannelHandle second = platform::openChannel(u16(interfacePath + "\\control"), error);
    EXPECT_NE(second, platform::kNoChannel) << error;
    platform::closeChannel(second);
    // A well-formed path of a device that does not exist. It gives kFileNotFound, which a caller
    // can tell from the sharing violation of a channel in use.
    EXPECT_EQ(platform::openChannel(u"\\\\?\\ROOT#MEDIA#0099#{3911a89f-3f37-40a2-bcac-7a81a0906668}\\Control",
                                    error),
              platform::kNoChannel);
    EXPECT_EQ(error, err::kFileNotFound);
}

TEST_F(VdriverTest, SinkHoldsWhatWasWrittenAndThePatternRepeats) {
    const std::string id = addDevice();
    // With an empty path the source is the generated pattern, here with seed 77, which
    // patternSample can compute again below.
    ASSERT_EQ(control().setSource(id, {}, 77), 0u);
    // 480 frames of two channels: 960 samples, 3840 bytes.
    std::vector<std::int32_t> written(2 * 480);
    // The values fall by 4099 from 0x7F000000 and stay distinct and positive up to i = 959, so a
    // lost, repeated or shifted sample cannot go unnoticed.
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::int32_t>(0x7F000000u - i * 4099u);
    std::vector<std::byte> out = bytesOf(written);
    std::vector<std::vector<std::byte>> reads;
    // Two rounds of open, write, read and close: the source is expected to start again with each
    // open, while the sink is expected to go on collecting.
    for (int open = 0; open < 2; ++open) {
        std::uint32_t error = 0;
        const platform::ChannelHandle h = platform::openChannel(controlPath(id), error);
        ASSERT_NE(h, platform::kNoChannel) << error;
        platform::ChannelTransfer t;
        auto w = transfer(t, h, true, out);
        EXPECT_EQ(w.error, 0u);
        EXPECT_EQ(w.transferred, out.size());
        std::vector<std::byte> in(out.size());
        auto r = transfer(t, h, false, in);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.transferred, in.size());
        reads.push_back(in);
        platform::closeChannel(h);
        // Asked right after the close, so the daemon has to know of it by the time closeChannel
        // returns.
        EXPECT_FALSE(control().nodeInfo(id).channelOpen);
    }
    EXPECT_EQ(reads[0], reads[1]);  // each open starts the source again
    std::vector<std::int32_t> expected(written.size());
    // The samples are interleaved: i = 5 is channel 1 of frame 2.
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = vdriver::patternSample(77, i / 2, static_cast<std::uint32_t>(i % 2));
    EXPECT_EQ(reads[0], bytesOf(expected));

    const vdriver::SinkContents sink = control().sink(id);
    EXPECT_EQ(sink.error, 0u);
    // The sink keeps what came through both opens, in order: 1920 samples, the same 960 twice.
    std::vector<std::int32_t> twice = written;
    twice.insert(twice.end(), written.begin(), written.end());
    EXPECT_EQ(sink.samples, twice);
}

TEST_F(VdriverTest, InjectedFaultsShowInTheTransfers) {
    const std::string id = addDevice();
    std::uint32_t error = 0;
    const platform::ChannelHandle h = platform::openChannel(controlPath(id), error);
    ASSERT_NE(h, platform::kNoChannel);
    std::vector<std::byte> buffer(64 * vdriver::kBytesPerFrame);
    platform::ChannelTransfer t;

    // What the second transfer of a case gives: the result of its issue and, when that is
    // kIoPending, its completion.
    struct Case {
        vdriver::Fault fault;
        bool write;
        std::uint32_t issued;
        platform::ChannelTransfer::Completion completion;
    };
    const std::uint32_t n = static_cast<std::uint32_t>(buffer.size());
    // The buffer is 64 frames of 8 bytes, so n is 512 and a short completion reports 504 bytes
    // without an error. The immediate failure never becomes pending, so its empty completion is
    // not compared.
    const Case cases[] = {
        {vdriver::Fault::kShortCompletion, false, err::kIoPending, {0, n - 8}},
        {vdriver::Fault::kShortCompletion, true, err::kIoPending, {0, n - 8}},
        {vdriver::Fault::kImmediateFailure, true, err::kGenFailure, {}},
        {vdriver::Fault::kErrorCompletion, false, err::kIoPending, {err::kGenFailure, 0}},
    };
    for (const auto& c : cases) {
        // The 1 lets one transfer pass before the fault, and the 8 is the number of bytes by which
        // a short completion falls short.
        ASSERT_EQ(control().injectFault(id, c.fault, 1, 8), 0u);
        // The first transfer passes, the second has the fault.
        EXPECT_EQ(transfer(t, h, c.write, buffer).transferred, n);
        const std::uint32_t issued = c.write ? t.issueWrite(h, buffer) : t.issueRead(h, buffer);
        EXPECT_EQ(issued, c.issued) << static_cast<int>(c.fault);
        // A transfer that failed at its issue is not pending, and complete() is for pending ones.
        if (issued != err::kIoPending) continue;
        const auto done = t.complete();
        EXPECT_EQ(done.error, c.completion.error) << static_cast<int>(c.fault);
        EXPECT_EQ(done.transferred, c.completion.transferred) << static_cast<int>(c.fault);
    }

    // A stalled read completes when it is cancelled, and the cancellation stays until the close.
    ASSERT_EQ(control().injectFault(id, vdriver::Fault::kStall), 0u);
    ASSERT_EQ(t.issueRead(h, buffer), err::kIoPending);
    // complete() blocks this thread until the stalled read ends, so the cancel has to come from
    // another one. It may arrive before or after the wait begins, and both must end in
    // kOperationAborted.
    std::thread canceller([h] { platform::cancelChannelIo(h); });
    EXPECT_EQ(t.complete().error, err::kOperationAborted);
    // Joined before the channel is closed, so that the cancel cannot meet a closed handle.
    canceller.join();
    EXPECT_EQ(transfer(t, h, false, buffer).error, err::kOperationAborted);
    platform::closeChannel(h);
    // The old handle value is refused at the issue, so there is no completion to wait for.
    EXPECT_EQ(t.issueRead(h, buffer), err::kInvalidHandle);
}

TEST_F(VdriverTest, CancelBeforeIssueNeverHangs) {
    const std::string id = addDevice();
    const std::u16string path = controlPath(id);
    std::vector<std::byte> buffer(32 * vdriver::kBytesPerFrame);
    platform::ChannelTransfer t;
    // Each cycle opens the channel anew, because a cancellation holds until the close. The many
    // repeats give a rare loss of the cancel a chance to show, and the ASSERTs end the test at the
    // first one.
    for (int cycle = 0; cycle < 10000; ++cycle) {
        std::uint32_t error = 0;
        const platform::ChannelHandle h = platform::openChannel(path, error);
        ASSERT_NE(h, platform::kNoChannel) << error;
        // Nothing is pending yet, so the cancel has to be remembered. The read that follows is
        // still accepted as pending and then completes as aborted. Were the cancel forgotten,
        // complete() would wait for the read itself.
        platform::cancelChannelIo(h);
        ASSERT_EQ(t.issueRead(h, buffer), err::kIoPending);
        ASSERT_EQ(t.complete().error, err::kOperationAborted) << "cycle " << cycle;
        platform::closeChannel(h);
    }
}

TEST_F(VdriverTest, RemovalNotifiesInTheOrderSet) {
    // Each expected entry is the kind of registration, 'h' for the handle and 'c' for the class,
    // with the action it received.
    struct Case {
        vdriver::RemovalOrder order;
        std::vector<std::pair<char, DeviceNotifyAction>> expected;
    };
    const Case cases[] = {
        {vdriver::RemovalOrder::kRemoveCompleteFirst,
         {{'h', DeviceNotifyAction::kQueryRemove},
          {'h', DeviceNotifyAction::kRemoveComplete},
          {'c', DeviceNotifyAction::kInterfaceRemoval}}},
        {vdriver::RemovalOrder::kInterfaceRemovalFirst,
         {{'h', DeviceNotifyAction::kQueryRemove},
          {'c', DeviceNotifyAction::kInterfaceRemoval},
          {'h', DeviceNotifyAction::kRemoveComplete}}},
        {vdriver::RemovalOrder::kNoRemoveComplete,
         {{'h', DeviceNotifyAction::kQueryRemove}, {'c', DeviceNotifyAction::kInterfaceRemoval}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(control().setRemovalOrder(c.order), 0u);
        const std::string id = addDevice();
        // Declared before both registrations, so it is destroyed after them. They hold its address
        // as their context.
        ClosingOwner owner;
        platform::DeviceNotification classRegistration;
        // The class callback writes to the same log as onHandle, since the order between the two
        // kinds can be read from one common log and not from two. The lambda captures nothing and
        // so converts to a plain callback pointer.
        ASSERT_EQ(
            platform::registerInterfaceNotification(
                platform::kVirtualAudioInterfaceClass,
                [](void* context, DeviceNotifyAction action, std::u16string_view link) -> std::uint32_t {
                    static_cast<ClosingOwner*>(context)->log.add('c', action, link);
                    return 0;
                },
                &owner, classRegistration),
            platform::config_result::kSuccess);
        std::uint32_t error = 0;
        // Stored in the owner before the handle registration, because onHandle takes the handle to
        // close from there.
        owner.handle = platform::openChannel(controlPath(id), error);
        ASSERT_NE(owner.handle.load(), platform::kNoChannel);
        platform::DeviceNotification handleRegistration;
        ASSERT_EQ(platform::registerHandleNotification(owner.handle, onHandle, &owner, handleRegistration),
                  platform::config_result::kSuccess);

        platform::DeviceList devices(platform::kVirtualAudioInterfaceClass, u16(id), true);
        // The node is confirmed before the removal, so that the kNoSuchDevinst of the same call at
        // the end shows a change.
        ASSERT_EQ(devices.confirmNode(0), 0u);
        // onHandle closes the channel at the query-remove, so the removal goes through and needs
        // no restart.
        const platform::DeviceChange removal = devices.removeNode(0);
        EXPECT_EQ(removal.error, 0u);
        EXPECT_FALSE(removal.restartNeeded);

        // The wait is for the number of entries in this case: three, or two when no
        // remove-complete is sent.
        const auto entries = owner.log.waitFor(c.expected.size());
        ASSERT_EQ(entries.size(), c.expected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].kind, c.expected[i].first) << i;
            EXPECT_EQ(entries[i].action, c.expected[i].second) << i;
        }
        EXPECT_EQ(control().nodeInfo(id).error, err::kNoSuchDevinst);
        EXPECT_EQ(devices.confirmNode(0), err::kNoSuchDevinst);
    }
}

TEST_F(VdriverTest, RemovalWithTheHandleKeptOpenIsRefused) {
    // The removal waits this long for the handle to be closed. A short wait keeps the test fast,
    // as nobody closes it here.
    ASSERT_EQ(control().setRemovalWait(std::chrono::milliseconds(50)), 0u);
    const std::string id = addDevice();
    ClosingOwner owner;
    // onHandle now just logs the query and leaves the channel open.
    owner.closeOnQuery = false;
    std::uint32_t error = 0;
    owner.handle = platform::openChannel(controlPath(id), error);
    ASSERT_NE(owner.handle.load(), platform::kNoChannel);
    platform::DeviceNotification handleRegistration;
    ASSERT_EQ(platform::registerHandleNotification(owner.handle, onHandle, &owner, handleRegistration),
              platform::config_result::kSuccess);

    bool restart = false;
    // The refusal is not an error: the call returns 0 and sets the restart flag, while the device
    // stays.
    EXPECT_EQ(control().removeDevice(id, &restart), 0u);
    EXPECT_TRUE(restart);
    const auto entries = owner.log.waitFor(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].action, DeviceNotifyAction::kQueryRemove);
    // Whoever was asked to let go is told that the removal did not happen. The handle is still
    // valid, and nodeInfo still finds the device.
    EXPECT_EQ(entries[1].action, DeviceNotifyAction::kQueryRemoveFailed);
    EXPECT_EQ(control().nodeInfo(id).error, 0u);
    // The callback did not close the channel in this test, so it is closed here.
    platform::closeChannel(owner.handle);
}

TEST_F(VdriverTest, RemovalMidStreamCancelsThePendingTransfer) {
    const std::string id = addDevice();
    ClosingOwner owner;
    std::uint32_t error = 0;
    owner.handle = platform::openChannel(controlPath(id), error);
    platform::DeviceNotification handleRegistration;
    ASSERT_EQ(platform::registerHandleNotification(owner.handle, onHandle, &owner, handleRegistration),
              platform::config_result::kSuccess);
    // The removal is started by a transfer and not by a call of the test, so it falls in the
    // middle of the stream.
    ASSERT_EQ(control().injectFault(id, vdriver::Fault::kRemoval), 0u);
    std::vector<std::byte> buffer(16 * vdriver::kBytesPerFrame);
    platform::ChannelTransfer t;
    // The query-remove's handling cancels the read and closes the handle, which lets the removal end.
    ASSERT_EQ(t.issueRead(owner.handle, buffer), err::kIoPending);
    // Returns once onHandle has cancelled the read. Without that cancel the read would stay
    // pending while the removal waits for the handle.
    EXPECT_EQ(t.complete().error, err::kOperationAborted);
    const auto entries = owner.log.waitFor(2);
    // Two entries and no interface removal, because this test registers for the handle and not for
    // the class.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].action, DeviceNotifyAction::kQueryRemove);
    EXPECT_EQ(entries[1].action, DeviceNotifyAction::kRemoveComplete);
    EXPECT_EQ(control().nodeInfo(id).error, err::kNoSuchDevinst);
}

TEST_F(VdriverTest, EndpointsTakeTheirDescription) {
    const std::string id = addDevice();
    const vdriver::NodeInfo info = control().nodeInfo(id);
    platform::DeviceList devices(platform::kVirtualAudioInterfaceClass, u16(id), false);
    ASSERT_EQ(devices.element(0), 0u);
    const platform::DeviceList::Children children = devices.children(0, 1024);
    ASSERT_EQ(children.error, 0u);
    EXPECT_EQ(children.propertyType, platform::kDevicePropertyStringList);
    ASSERT_EQ(children.entries.size(), 2u);
    // The children are the endpoints' ids behind a fixed prefix, the render endpoint first and the
    // capture endpoint second.
    EXPECT_EQ(children.entries[0], u16("SWD\\MMDEVAPI\\" + info.renderEndpoint));
    EXPECT_EQ(children.entries[1], u16("SWD\\MMDEVAPI\\" + info.captureEndpoint));
    // The same list does not fit into 64 and fails as a whole, so no shortened list comes back.
    EXPECT_EQ(devices.children(0, 64).error, err::kInsufficientBuffer);

    // With the capture endpoint disabled, an enumeration of active endpoints leaves the render
    // endpoint alone at index 0.
    ASSERT_EQ(control().setEndpointState(info.captureEndpoint, platform::kEndpointDisabled), 0u);
    platform::EndpointEnumerator endpoints;
    ASSERT_EQ(endpoints.result(), platform::endpoint_result::kOk);
    std::uint32_t count = 0;
    ASSERT_EQ(endpoints.enumerate(platform::kEndpointActive, count), platform::endpoint_result::kOk);
    ASSERT_EQ(count, 1u);  // the disabled one is not active
    std::u16string endpointId;
    ASSERT_EQ(endpoints.endpointId(0, endpointId), platform::endpoint_result::kOk);
    EXPECT_EQ(endpointId, u16(info.renderEndpoint));
    // Setting a description needs the property store of that index to be opened first. The same
    // kind of call succeeds after openPropertyStore(0).
    EXPECT_NE(endpoints.setDeviceDescription(0, u"Studio A"),
              platform::endpoint_result::kOk);  // store not open
    ASSERT_EQ(endpoints.openPropertyStore(0), platform::endpoint_result::kOk);
    ASSERT_EQ(endpoints.setDeviceDescription(0, u"Studio A \u00e9"), platform::endpoint_result::kOk);

    // Enumerated again over both states, so the description has to outlast the enumeration it was
    // set in, and the disabled endpoint can be read as well.
    ASSERT_EQ(endpoints.enumerate(platform::kEndpointActive | platform::kEndpointDisabled, count),
              platform::endpoint_result::kOk);
    ASSERT_EQ(count, 2u);
    std::u16string text;
    ASSERT_EQ(endpoints.deviceDescription(0, text), platform::endpoint_result::kOk);
    EXPECT_EQ(text, u"Studio A \u00e9");
    // The other endpoint must not have taken the new text, which shows that the change went to one
    // endpoint.
    ASSERT_EQ(endpoints.deviceDescription(1, text), platform::endpoint_result::kOk);
    EXPECT_NE(text, u"Studio A \u00e9");
}

TEST_F(VdriverTest, PromptAndEndpointClientAreRecorded) {
    // The callbacks do nothing, as the test looks at the registration and not at what is
    // delivered. The client is declared before the enumerator and so outlives it.
    struct Client final : platform::IEndpointNotificationClient {
        std::int32_t onDeviceStateChanged(std::u16string_view, std::uint32_t) override { return 0; }
        std::int32_t onDeviceAdded(std::u16string_view) override { return 0; }
        std::int32_t onDeviceRemoved(std::u16string_view) override { return 0; }
        std::int32_t onDefaultDeviceChanged(platform::EndpointFlow, std::uint32_t,
                                            std::u16string_view) override {
            return 0;
        }
        std::int32_t onPropertyValueChanged(std::u16string_view) override { return 0; }
    } client;
    platform::EndpointEnumerator endpoints;
    EXPECT_EQ(endpoints.registerNotificationClient(client), platform::endpoint_result::kOk);
    platform::showRestartPrompt();
    EXPECT_EQ(endpoints.unregisterNotificationClient(client), platform::endpoint_result::kOk);
    // The daemon lists the calls in the order they were made, with the prompt between registering
    // and unregistering.
    EXPECT_EQ(control().records(), (std::vector<std::string>{"endpoint client registered", "prompt shown",
                                                             "endpoint client unregistered"}));
}

// A plain TEST without the fixture, so that no daemon is behind the calls. Each of them has to
// report a failure, not an empty success.
TEST(VdriverWithoutDaemon, CallsFailAndPretendNothing) {
    // Kept in order to be put back at the end, because the environment belongs to the whole
    // process and later tests read it too.
    const auto previous = platform::getEnvironment(platform::vdriver_wire::kAddressSetting);
    // A port that nothing listens on: the one a closed listener had.
    int error = 0;
    const auto loopback = platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4);
    // Port 0 lets the system choose a free port. Its number has to be read before the socket is
    // closed.
    const platform::SocketHandle s = platform::listenTcp(loopback, 0, &error);
    ASSERT_NE(s, platform::kNoSocket);
    const std::uint16_t port = platform::localPort(s);
    platform::closeSocket(s);
    platform::setEnvironment(platform::vdriver_wire::kAddressSetting, "127.0.0.1:" + std::to_string(port));
    EXPECT_NE(platform::presentInterfaces(platform::kVirtualAudioInterfaceClass).result,
              platform::config_result::kSuccess);
    std::uint32_t openError = 0;
    EXPECT_EQ(platform::openChannel(u"\\\\?\\x\\Control", openError), platform::kNoChannel);
    // An unreachable daemon looks like a missing device to whoever opens a channel.
    EXPECT_EQ(openError, err::kFileNotFound);
    platform::DeviceNotification registration;
    // The null context is never dereferenced here, since the registration is expected to fail and
    // so to deliver nothing.
    EXPECT_NE(platform::registerInterfaceNotification(platform::kVirtualAudioInterfaceClass, onClass, nullptr,
                                                      registration),
              platform::config_result::kSuccess);
    EXPECT_FALSE(registration.registered());
    platform::setEnvironment(platform::vdriver_wire::kAddressSetting, previous);
}

TEST_F(VdriverTest, WavSourceIsReadUnchangedAndLooped) {
#ifdef _WIN32
    GTEST_SKIP() << "the daemon runs on Linux and cannot open a file by this system's path";
#else
    const std::string id = addDevice();
    const auto path = std::filesystem::temp_directory_path() /
                      ("vdriver-source-" + std::to_string(platform::currentProcessId()) + ".wav");
    // Three stereo frames. The smallest and largest 32-bit values and the steps of one around zero
    // would show any scaling, clipping or rounding on the way.
    std::vector<int> samples{1, -1, 0x7FFFFFFF, static_cast<int>(0x80000000), 123456789, -987654321};
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_int(f, samples.data(), 3);
        // Closing completes the file, which has to happen before the daemon is told to open it.
        sf_close(f);
    }
    EXPECT_EQ(control().setSource(id, path.string(), 0), 0u);
    // Removed right after the source is set: the reads below still give its samples, so they were
    // taken in by setSource. The second setSource then fails and leaves the earlier source in
    // place.
    std::filesystem::remove(path);
    EXPECT_EQ(control().setSource(id, path.string(), 0), err::kFileNotFound);
    std::uint32_t error = 0;
    const platform::ChannelHandle h = platform::openChannel(controlPath(id), error);
    ASSERT_NE(h, platform::kNoChannel);
    // Five frames from a file of three: frames 0, 1, 2 and then 0, 1 again.
    std::vector<std::byte> in(5 * vdriver::kBytesPerFrame);
    platform::ChannelTransfer t;
    ASSERT_EQ(transfer(t, h, false, in).error, 0u);
    // A change while the channel is open plays from the next read on, from its beginning.
    ASSERT_EQ(control().setSource(id, {}, 77), 0u);
    std::vector<std::byte> changed(2 * vdriver::kBytesPerFrame);
    ASSERT_EQ(transfer(t, h, false, changed).error, 0u);
    platform::closeChannel(h);
    std::vector<int> looped = samples;
    // Six samples and the first four once more make the ten samples of five frames.
    looped.insert(looped.end(), samples.begin(), samples.begin() + 4);
    EXPECT_EQ(in, bytesOf(looped));
    // Two frames, counted from frame 0 of the pattern although five frames were already read
    // through this handle.
    std::vector<std::int32_t> pattern(4);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = vdriver::patternSample(77, i / 2, static_cast<std::uint32_t>(i % 2));
    EXPECT_EQ(changed, bytesOf(pattern));
#endif
}
