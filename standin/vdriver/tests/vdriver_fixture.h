#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/devices_standin.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "vdriver/control.h"

// A daemon of the test's own, named to the device layer through the address setting while the
// test runs; it ends with the test.
class VdriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string program = vdriver::daemonProgram();
        if (!std::filesystem::exists(program)) {
#ifdef _WIN32
            GTEST_SKIP()
                << "the Linux build's daemon " << program
                << " is not there: build the default preset first, or name it in QUIRAL_VDRIVER_DAEMON";
#else
            FAIL() << "no daemon program at " << program;
#endif
        }
        std::string reason;
        daemon_ = vdriver::DaemonProcess::start(program, reason);
        ASSERT_TRUE(daemon_) << reason;
        previous_ = platform::getEnvironment(platform::vdriver_wire::kAddressSetting);
        platform::setEnvironment(platform::vdriver_wire::kAddressSetting,
                                 platform::vdriver_wire::addressText(daemon_->address()));
        control_.emplace(daemon_->address());
    }

    void TearDown() override {
        if (daemon_) platform::setEnvironment(platform::vdriver_wire::kAddressSetting, previous_);
        control_.reset();
        daemon_.reset();
    }

    const vdriver::Control& control() const {
        return *control_;
    }

    // A bound node, as the tool adds one; its instance id.
    std::string addDevice() {
        std::string id;
        EXPECT_EQ(control().addDevice(id), 0u);
        return id;
    }

    static std::u16string u16(std::string_view s) {
        return platform::utf8ToUtf16(s);
    }

    std::u16string controlPath(const std::string& id) {
        return u16(control().nodeInfo(id).interfacePath + "\\Control");
    }

  private:
    std::unique_ptr<vdriver::DaemonProcess> daemon_;
    std::optional<vdriver::Control> control_;
    std::optional<std::string> previous_;
};

// What notification callbacks were called with, in order, across their threads.
class NotificationLog {
  public:
    struct Entry {
        char kind;  // 'c' class, 'h' handle
        platform::DeviceNotifyAction action;
        std::u16string link;
    };

    void add(char kind, platform::DeviceNotifyAction action, std::u16string_view link) {
        std::lock_guard lock(mutex_);
        entries_.push_back(Entry{kind, action, std::u16string(link)});
        changed_.notify_all();
    }

    // Waits until `count` entries are there (a missing notification fails the test, not hangs it).
    std::vector<Entry> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entries_.size() >= count; });
        return entries_;
    }

    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};
