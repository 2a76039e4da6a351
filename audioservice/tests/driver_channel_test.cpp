// ctest-labels: concurrency
// The service's driver channel against a stand-in daemon of the test's own.

#include "audioservice/driver_channel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/wine.h"
#include "vdriver_daemon.h"

namespace {

using audioservice::CDriver;
namespace state = audioservice::removal_state;
namespace err = platform::device_error;

constexpr std::size_t kFrames = 64;
constexpr std::size_t kBytes = kFrames * 2 * 4;

// Records what the channel logs.
struct LogRecords {
    std::vector<std::string> lines;
    audioservice::DeviceLog sink() {
        return [this](int, std::string_view message) { lines.emplace_back(message); };
    }
};

class DriverChannel : public VdriverDaemonTest {
  protected:
    // Waits until the removal state is `wanted`; the state seen last.
    static int waitForState(CDriver& driver, int wanted) {
        std::unique_lock lock(driver.StateLock());
        driver.StateCondition().wait_for(lock, std::chrono::seconds(20),
                                         [&] { return driver.RemovalState() == wanted; });
        return driver.RemovalState();
    }

    static int stateOf(CDriver& driver) {
        std::lock_guard lock(driver.StateLock());
        return driver.RemovalState();
    }

    std::vector<std::byte> buffer_ = std::vector<std::byte>(kBytes);
};

TEST_F(DriverChannel, OpensExclusivelyAndMovesWholeBuffers) {
    const std::string id = addDevice();
    CDriver first;
    CDriver second;
    ASSERT_EQ(first.OpenChannel(interfacePath(id)), err::kSuccess);
    EXPECT_EQ(second.OpenChannel(interfacePath(id)), err::kSharingViolation);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_FALSE(second.Transfer(true, buffer_));

    for (std::size_t i = 0; i < buffer_.size(); ++i)
        buffer_[i] = static_cast<std::byte>(i * 7);
    const std::vector<std::byte> written = buffer_;
    EXPECT_TRUE(first.Transfer(true, buffer_));
    EXPECT_TRUE(first.Transfer(false, buffer_));
    const vdriver::SinkContents sink = control().sink(id);
    ASSERT_EQ(sink.samples.size(), kFrames * 2);
    EXPECT_EQ(std::memcmp(sink.samples.data(), written.data(), kBytes), 0);

    // Closing frees the device for the next opener; a second close does nothing.
    first.CloseChannel();
    first.CloseChannel();
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(second.OpenChannel(interfacePath(id)), err::kSuccess);
}

TEST_F(DriverChannel, FailedTransfersAreFailures) {
    const std::string id = addDevice();
    struct Case {
        const char* name;
        vdriver::Fault fault;
        std::uint32_t bytes;
    };
    for (const Case& c : {Case{"short completion", vdriver::Fault::kShortCompletion, 8},
                          Case{"immediate failure", vdriver::Fault::kImmediateFailure, 0},
                          Case{"error completion", vdriver::Fault::kErrorCompletion, 0}}) {
        CDriver driver;
        ASSERT_EQ(driver.OpenChannel(interfacePath(id)), err::kSuccess) << c.name;
        ASSERT_EQ(control().injectFault(id, c.fault, 0, c.bytes), 0u);
        EXPECT_FALSE(driver.Transfer(false, buffer_)) << c.name;
        // The fault was one transfer's: the channel works on.
        EXPECT_TRUE(driver.Transfer(false, buffer_)) << c.name;
    }
}

TEST_F(DriverChannel, ACancelFailsTransfersUntilTheOwnerClearsIt) {
    const std::string id = addDevice();
    CDriver driver;
    ASSERT_EQ(driver.OpenChannel(interfacePath(id)), err::kSuccess);
    ASSERT_TRUE(driver.Transfer(true, buffer_));
    driver.CancelTransfer();
    EXPECT_TRUE(driver.Cancelled());
    EXPECT_FALSE(driver.Transfer(true, buffer_));
    EXPECT_EQ(control().sink(id).samples.size(), kFrames * 2) << "a cancelled channel wrote to the device";

    driver.CloseChannel();
    driver.ClearCancelled();
    ASSERT_EQ(driver.OpenChannel(interfacePath(id)), err::kSuccess);
    EXPECT_TRUE(driver.Transfer(false, buffer_));
}

TEST_F(DriverChannel, ACancelReleasesAHeldRead) {
    // The device holds the read back until it is cancelled; the cancel may come before or while
    // the read waits.
    const std::string id = addDevice();
    CDriver driver;
    ASSERT_EQ(driver.OpenChannel(interfacePath(id)), err::kSuccess);
    ASSERT_EQ(control().injectFault(id, vdriver::Fault::kStall), 0u);
    auto read = std::async(std::launch::async, [&] { return driver.Transfer(false, buffer_); });
    driver.CancelTransfer();
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        driver.CloseChannel();
        read.wait();
        FAIL() << "the cancel did not release the read";
    }
    EXPECT_FALSE(read.get());
}

// The system's cancellation reaches only transfers under way. This one lets the owner's cancel
// land after the channel's check and before the device's issue, where it finds nothing to cancel
// (the stand-in itself would keep any cancel in force), and forwards every other cancel.
class CancelBeforeIssue final : public audioservice::IChannelIo {
  public:
    CDriver* driver = nullptr;

    std::uint32_t Issue(platform::ChannelTransfer& transfer, platform::ChannelHandle handle, bool write,
                        std::span<std::byte> buffer) override {
        dropping_ = true;
        driver->CancelTransfer();
        dropping_ = false;
        return audioservice::SystemChannelIo().Issue(transfer, handle, write, buffer);
    }

    void Cancel(platform::ChannelHandle handle) noexcept override {
        if (!dropping_) audioservice::SystemChannelIo().Cancel(handle);
    }

  private:
    bool dropping_ = false;  // only the transferring thread cancels here
};

TEST_F(DriverChannel, ACancelJustBeforeTheIssueEndsTheTransferItself) {
    // Each cycle's read is held back by the device until it is cancelled, so a cancel that was
    // lost leaves it waiting for ever. The stand-in keeps a cancel in force until the channel is
    // closed, so every cycle opens the channel anew; devices side by side share the cycles.
    constexpr int kCycles = 10000;
    constexpr int kDevices = 8;
    // A failure guard, never a pacing: a device whose cycles stop for this long is waiting on a
    // lost cancel. A deadline for all cycles would fail a slow machine (or a sanitizer) instead.
    constexpr auto kStalled = std::chrono::seconds(60);
    struct Device {
        std::string id;
        std::u16string path;
        CancelBeforeIssue io;
        std::unique_ptr<CDriver> driver;
        std::vector<std::byte> buffer = std::vector<std::byte>(kBytes);
        std::atomic<int> cycles{0};
    };
    std::vector<Device> devices(kDevices);
    for (Device& d : devices) {
        d.id = addDevice();
        d.path = interfacePath(d.id);
        d.driver = std::make_unique<CDriver>(audioservice::StandardErrorDeviceLog(), d.io);
        d.io.driver = d.driver.get();
    }
    std::atomic<bool> abandoned{false};
    auto cycles = [&](Device& d, int count) {
        for (int cycle = 0; cycle < count && !abandoned; ++cycle) {
            d.driver->ClearCancelled();
            if (d.driver->OpenChannel(d.path) != err::kSuccess ||
                control().injectFault(d.id, vdriver::Fault::kStall) != 0)
                return cycle;
            if (d.driver->Transfer(false, d.buffer)) return cycle;
            d.driver->CloseChannel();
            d.cycles.store(cycle + 1);
        }
        return count;
    };
    std::vector<std::future<int>> done;
    for (Device& d : devices)
        done.push_back(std::async(std::launch::async, cycles, std::ref(d), kCycles / kDevices));
    int total = 0;
    for (std::size_t i = 0; i < done.size(); ++i) {
        int seen = devices[i].cycles.load();
        while (done[i].wait_for(kStalled) != std::future_status::ready) {
            if (const int now = devices[i].cycles.load(); now != seen) {
                seen = now;
                continue;
            }
            abandoned = true;
            for (Device& d : devices)
                d.driver->CloseChannel();  // releases the waiting transfers
            for (auto& f : done)
                f.wait();
            FAIL() << "a transfer waited on in spite of its cancel";
        }
        total += done[i].get();
    }
    EXPECT_EQ(total, kCycles);
}

TEST_F(DriverChannel, AQueriedRemovalCancelsThenRemovesWhenTheOwnerCloses) {
    const std::string id = addDevice();
    CDriver driver;
    EXPECT_EQ(stateOf(driver), state::kNone);
    ASSERT_EQ(driver.OpenChannel(interfacePath(id)), err::kSuccess);
    driver.RegisterRemovalNotification();
    EXPECT_EQ(stateOf(driver), state::kWatched);
    ASSERT_EQ(control().injectFault(id, vdriver::Fault::kStall), 0u);

    bool restart = true;
    std::thread remover([&] { control().removeDevice(id, &restart); });
    // The query-remove cancels the held read; the owner finds the removal queried and closes.
    EXPECT_FALSE(driver.Transfer(false, buffer_));
    EXPECT_EQ(stateOf(driver), state::kQueried);
    EXPECT_TRUE(driver.Cancelled());
    driver.CloseChannel();
    EXPECT_EQ(waitForState(driver, state::kRemoved), state::kRemoved);
    remover.join();
    EXPECT_FALSE(restart);
    EXPECT_EQ(control().nodeInfo(id).error, err::kNoSuchDevinst);
}

TEST_F(DriverChannel, ARemovalRefusedWhileTheHandleStaysOpenKeepsTheDevice) {
    const std::string id = addDevice();
    ASSERT_EQ(control().setRemovalWait(std::chrono::milliseconds(50)), 0u);
    CDriver driver;
    ASSERT_EQ(driver.OpenChannel(interfacePath(id)), err::kSuccess);
    driver.RegisterRemovalNotification();
    ASSERT_EQ(control().injectFault(id, vdriver::Fault::kStall), 0u);

    bool restart = false;
    std::thread remover([&] { control().removeDevice(id, &restart); });
    EXPECT_FALSE(driver.Transfer(false, buffer_));
    EXPECT_EQ(stateOf(driver), state::kQueried);
    // The owner keeps the handle: the removal is refused.
    EXPECT_EQ(waitForState(driver, state::kRefused), state::kRefused);
    remover.join();
    EXPECT_TRUE(restart);
    EXPECT_EQ(control().nodeInfo(id).error, 0u);
    EXPECT_TRUE(control().nodeInfo(id).channelOpen);
}

TEST_F(DriverChannel, AFailedRegistrationIsLoggedAndTolerated) {
    if (platform::runsUnderWine())
        GTEST_SKIP() << "no handle is the system's to watch, and Wine has no CM_Register_Notification";
    LogRecords log;
    CDriver driver(log.sink());
    driver.RegisterRemovalNotification();  // no handle to watch
    EXPECT_EQ(stateOf(driver), state::kWatched);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "CM_Register_Notification failed, error " +
                                std::to_string(platform::config_result::kInvalidData));
}

}  // namespace
