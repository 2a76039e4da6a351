// The Windows backend of the device layer, as far as the system under test has it. The channel's
// overlapped I/O runs over a named pipe, which CreateFileW opens as it opens a device; what Wine
// lacks of the device management is skipped with the reason.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/devices.h"
#include "platform/devices_standin.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/wine.h"

namespace {

namespace err = platform::device_error;

// The system's backend, whatever the test's environment names.
class SystemDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved as an optional, so that a variable that was not set can be told from one that was,
        // and TearDown can restore either state.
        previous_ = platform::getEnvironment(platform::vdriver_wire::kAddressSetting);
        platform::setEnvironment(platform::vdriver_wire::kAddressSetting, std::nullopt);
    }
    void TearDown() override { platform::setEnvironment(platform::vdriver_wire::kAddressSetting, previous_); }

  private:
    std::optional<std::string> previous_;
};

struct HandleCloser {
    void operator()(void* h) const noexcept { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The process id keeps test programs that run at the same time from sharing a pipe. Its digits are
// ASCII, so each wide character can be copied to a char16_t as it is.
std::u16string pipeName() {
    const std::wstring number = std::to_wstring(platform::currentProcessId());
    return u"\\\\.\\pipe\\quiral-vdriver-test-" + std::u16string(number.begin(), number.end());
}

TEST_F(SystemDevices, ChannelTransfersWholeBuffersAndCancels) {
    const std::u16string name = pipeName();
    // One instance, with 64 KiB buffers in both directions. The buffers let the 4096-byte write
    // below finish before the server end has read anything.
    Handle server(::CreateNamedPipeW(reinterpret_cast<LPCWSTR>(name.c_str()), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    // CreateNamedPipeW reports failure with this value and not with null.
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
    std::uint32_t error = 0;
    // The client may open the pipe as soon as the instance exists, so the server end needs no
    // ConnectNamedPipe call first.
    const platform::ChannelHandle channel = platform::openChannel(name, error);
    ASSERT_NE(channel, platform::kNoChannel) << error;
    EXPECT_EQ(error, 0u);
    // The pipe has one instance: a second open is refused, as a device's exclusive one is.
    std::uint32_t second = 0;
    EXPECT_EQ(platform::openChannel(name, second), platform::kNoChannel);
    EXPECT_NE(second, 0u);

    platform::ChannelTransfer t;
    std::vector<std::byte> out(4096);
    // The conversion to a byte wraps at 256: index 37 gives 259, stored as 3. As 7 is odd, any 256
    // neighbouring bytes differ, and a shifted or repeated piece would show in the comparison.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::byte>(i * 7);
    // Issuing merely starts the transfer; the outcome comes from complete. The buffer must stay
    // alive and in place until then.
    ASSERT_EQ(t.issueWrite(channel, out), err::kIoPending);
    auto done = t.complete();
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.transferred, out.size());
    std::vector<std::byte> got(out.size());
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(server.get(), got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
    EXPECT_EQ(n, got.size());
    EXPECT_EQ(got, out);

    // The bytes are in the pipe before the read is issued, yet the issue still answers pending, so
    // the caller has one path for both cases.
    ASSERT_TRUE(::WriteFile(server.get(), out.data(), 1024, &n, nullptr));
    std::vector<std::byte> in(1024);
    ASSERT_EQ(t.issueRead(channel, in), err::kIoPending);
    done = t.complete();
    EXPECT_EQ(done.error, 0u);
    EXPECT_EQ(done.transferred, 1024u);

    // A read with nothing to read waits until another thread cancels it.
    ASSERT_EQ(t.issueRead(channel, in), err::kIoPending);
    // The read is already issued, so the cancel has something to act on, whether or not this
    // thread has begun to wait in complete.
    std::thread canceller([channel] { platform::cancelChannelIo(channel); });
    done = t.complete();
    // Joined before the channel is closed, so that the cancel cannot run on a closed handle.
    canceller.join();
    EXPECT_EQ(done.error, err::kOperationAborted);
    platform::closeChannel(channel);

    EXPECT_EQ(platform::openChannel(u"\\\\.\\pipe\\quiral-vdriver-no-such-pipe", error),
              platform::kNoChannel);
    EXPECT_EQ(error, err::kFileNotFound);
}

TEST_F(SystemDevices, InterfaceListOfAClassWithoutDevices) {
    const platform::InterfaceList list = platform::presentInterfaces(platform::kVirtualAudioInterfaceClass);
    if (list.result != platform::config_result::kSuccess)
        GTEST_SKIP() << "CM_Get_Device_Interface_List_SizeW answers " << list.result << " here";
    // An empty list is a lone NUL, the terminator of a list of strings, and not an empty buffer.
    EXPECT_EQ(list.buffer, std::u16string(1, u'\0'));
    platform::DeviceList devices(platform::kVirtualAudioInterfaceClass, {}, true);
    // Having no devices is no error for the list itself; the end shows when an element is asked
    // for.
    EXPECT_EQ(devices.error(), 0u);
    EXPECT_EQ(devices.element(0), err::kNoMoreItems);
}

// Gives the registration a callback to hold. The test looks at the registration alone, so the
// arguments are left unread.
std::uint32_t ignore(void*, platform::DeviceNotifyAction, std::u16string_view) {
    return 0;
}

TEST_F(SystemDevices, InterfaceNotificationRegisters) {
    if (platform::runsUnderWine())
        GTEST_SKIP() << "Wine has CM_Register_Notification only as a stub that ends the program";
    platform::DeviceNotification registration;
    const std::uint32_t result = platform::registerInterfaceNotification(
        platform::kVirtualAudioInterfaceClass, ignore, nullptr, registration);
    if (result != platform::config_result::kSuccess)
        GTEST_SKIP() << "CM_Register_Notification answers " << result << " here";
    EXPECT_TRUE(registration.registered());
    // Done by hand, so that the change of the registered state can be seen while the object still
    // exists.
    registration.unregister();
    EXPECT_FALSE(registration.registered());
}

TEST_F(SystemDevices, PackageClassAndNodeCreation) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("quiral-devices-" + std::to_string(platform::currentProcessId()));
    std::filesystem::create_directories(folder);
    const auto inf = folder / "VirtualAudioVeldor.inf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(inf)
        << "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=MEDIA\r\n"
           "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\r\nDriverVer=03/02/2026,1.0.0.0\r\n";
    // The temporary wide string lives until the end of the statement, long enough for the copy.
    // The cast relies on wchar_t having 16 bits on Windows.
    const std::u16string path(reinterpret_cast<const char16_t*>(inf.wstring().c_str()));
    const platform::InfClass cls = platform::readInfClass(path);
    // Comes before the skip, so that the folder goes away on either path.
    std::filesystem::remove_all(folder);
    if (cls.error != 0) GTEST_SKIP() << "SetupDiGetINFClassW fails with " << cls.error << " here";
    EXPECT_EQ(cls.className, u"MEDIA");
    // The INF spells the GUID in lower case; the text made from the parsed value is in upper case,
    // so the input was not just passed through.
    EXPECT_EQ(platform::guidText(cls.classGuid), "{4D36E96C-E325-11CE-BFC1-08002BE10318}");

    platform::NewDeviceNode node(cls.classGuid);
    ASSERT_EQ(node.error(), 0u);
    // The steps build on each other: the element must exist before it can take hardware ids, and
    // the ids are set before the node is registered.
    if (const std::uint32_t e = node.createElement(cls.className); e != 0)
        GTEST_SKIP() << "SetupDiCreateDeviceInfoW with a generated id fails with " << e << " here";
    ASSERT_EQ(node.setHardwareIds({u"Root\\QuiralDevicesTest"}), 0u);
    if (const std::uint32_t e = node.registerNode(); e != 0)
        GTEST_SKIP() << "DIF_REGISTERDEVICE fails with " << e << " here";
    std::u16string id;
    ASSERT_EQ(node.instanceId(id), 0u);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The rest of the id is generated and not compared.
    EXPECT_EQ(id.rfind(u"ROOT\\MEDIA\\", 0), 0u);
    // A registered node would outlive the program, so the test takes it away again. Outside Wine,
    // a failure to do so fails the test.
    const platform::DeviceChange removal = node.removeNode();
    if (removal.error != 0 && platform::runsUnderWine())
        GTEST_SKIP() << "Wine's DIF_REMOVE of a node without a driver fails with " << removal.error;
    EXPECT_EQ(removal.error, 0u);
}

TEST_F(SystemDevices, EndpointEnumeratorAnswers) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        platform::EndpointEnumerator endpoints;
        if (endpoints.result() != platform::endpoint_result::kOk) {
            ::CoUninitialize();
            GTEST_SKIP() << "no endpoint enumerator here: " << std::hex << endpoints.result();
        }
        std::uint32_t count = 0;
        EXPECT_EQ(endpoints.enumerate(platform::kEndpointActive, count), platform::endpoint_result::kOk);
        // A machine with no active endpoint gives a count of 0 and passes with no pass through the
        // loop.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::u16string id;
            EXPECT_EQ(endpoints.endpointId(i, id), platform::endpoint_result::kOk);
            EXPECT_FALSE(id.empty());
        }
    }
    ::CoUninitialize();
}

}  // namespace
