// ctest-labels: e2e
// The service end to end, as an operator runs it: on a fresh system root with the service-control
// stand-in and a fresh stand-in driver, the program installs the driver package and adds a device,
// then installs and starts itself as the service; music-like audio goes through the device at real
// time while watermarking is switched on over the instance's WebSocket and the instance's name and
// port change; then the service stops and the device goes. What came out of the device must be the
// input, one chunk late, unchanged at first and then marked as our detector sees it.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audioservice/configuration.h"
#include "audioservice/text.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/loopback_socket.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf8_path.h"
#include "tools/embed_check.h"
#include "vdriver/control.h"
#ifndef _WIN32
#include "svcctl/daemon_process.h"
#endif

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using audioservice::ToUtf8;
using audioservice::ToWide;

constexpr double kSeconds = 20.0;  // of paced audio through the device
constexpr std::int32_t kKey = 424242;
constexpr std::size_t kChunkFrames = 64;    // the library's chunk, and the service's latency
constexpr std::size_t kPluginDelay = 3136;  // the library's estimated delay at 64 frames per chunk
constexpr std::size_t kRate = 48000;
constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr const char* kSwitchOn =
    R"({"set":{"tresil":{"settings":{"wm":{"on":true,"channelname":"News"}}}}})";

std::uint16_t FreePort() {
    int error = 0;
    const auto s =
        platform::listenTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), 0, &error);
    const std::uint16_t port = platform::localPort(s);
    platform::closeSocket(s);
    return port;
}

// Whether something answers on the port now.
bool Answers(std::uint16_t port) {
    int error = 0;
    const auto s =
        platform::connectTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), port, &error);
    if (s == platform::kNoSocket) return false;
    platform::closeSocket(s);
    return true;
}

// Polls `ready` until it holds or the patience is used up: the service's progress shows only
// from outside, in real time.
template <typename Ready>
bool Eventually(Ready ready) {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// One command over the instance's WebSocket, its answer.
std::string WebSocketCommand(std::uint16_t port, const std::string& json) {
    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/wsorvane");
    ws.text(true);
    ws.write(asio::buffer(json));
    beast::flat_buffer buffer;
    ws.read(buffer);
    std::string answer = beast::buffers_to_string(buffer.data());
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
    return answer;
}

void WriteWav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(platform::utf8FromPath(path).c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr);
    sf_writef_short(out, pcm.data(), static_cast<sf_count_t>(pcm.size() / 2));
    sf_close(out);
}

struct ProgramOutcome {
    std::uint32_t exitCode = 0;
    std::string out;
};

class ServiceEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the service-control stand-in runs on Linux only; the Windows lane runs the service "
                        "operations against Wine's controller";
#else
        folder_ = fs::temp_directory_path() /
                  ("quiral-service-e2e-" + std::to_string(platform::currentProcessId()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "root");
        fs::create_directories(folder_ / "work");
        fs::copy_file(QUIRAL_DRIVER_INF, folder_ / "work" / "VirtualAudioVeldor.inf");
        Keep(std::string(platform::systemRootSetting), platform::utf8FromPath(folder_ / "root"));
        Keep("QUIRAL_ELEVATED", "1");
        std::string reason;
        vdriver_ = vdriver::DaemonProcess::start(vdriver::daemonProgram(), reason);
        ASSERT_TRUE(vdriver_) << reason;
        Keep(std::string(platform::vdriver_wire::kAddressSetting),
             platform::vdriver_wire::addressText(vdriver_->address()));
        control_.emplace(vdriver_->address());
        // The service's process inherits the settings from the controller's daemon.
        svcctl_ = svcctl::DaemonProcess::start(QUIRAL_SVCCTL_DAEMON, reason);
        ASSERT_TRUE(svcctl_) << reason;
#endif
    }

    void TearDown() override {
#ifndef _WIN32
        if (svcctl_) {
            Program({"-K"});
            svcctl_.reset();
        }
        control_.reset();
        vdriver_.reset();
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            platform::setEnvironment(it->first, it->second);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
#endif
    }

    void Keep(const std::string& name, const std::string& value) {
        kept_.emplace_back(name, platform::getEnvironment(name));
        platform::setEnvironment(name, value);
    }

    // The program in the working folder that holds the driver package.
    ProgramOutcome Program(const std::vector<std::string>& arguments) {
        platform::ChildOptions options;
        options.captureOutput = true;
        options.workingFolder = platform::utf8FromPath(folder_ / "work");
        const platform::ProgramRun run = platform::runProgram(QUIRAL_SERVICE_PROGRAM, arguments, options);
        EXPECT_EQ(run.error, 0u);
        return {run.exitCode, run.output};
    }

    platform::RegistryKey InstanceKey(const std::u16string& id, bool create) {
        const auto location = audioservice::ServiceConfigurationLocation();
        const std::u16string path = location.companyKey + u"\\VELDOR.NX.drv\\instances\\" + id;
        auto hive = platform::RegistryKey::root(location.hive);
        auto key = create ? hive.create(path, platform::registry_access::kAllAccess)
                          : hive.open(path, platform::registry_access::kRead);
        return std::move(key.value);
    }

    std::u16string CaptureName(const std::u16string& id) {
        const std::u16string capture =
            u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\##?"
            u"#" +
            id + u"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\#WaveCapture\\Device Parameters";
        auto pin = platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine)
                       .open(capture, platform::registry_access::kRead);
        if (!pin) return {};
        return pin.value.getString(u"FriendlyName").value;
    }

    const vdriver::Control& control() const {
        return *control_;
    }

    // The event log's warnings and errors, one a line.
    static std::string Complaints() {
        std::string lines;
        if (const auto log = platform::readApplicationLog()) {
            for (const auto& record : *log)
                if (record.type != platform::EventType::kInformation && !record.strings.empty())
                    lines += ToUtf8(record.strings.front());
        }
        return lines;
    }

    fs::path folder_;
    std::unique_ptr<vdriver::DaemonProcess> vdriver_;
    std::optional<vdriver::Control> control_;
#ifndef _WIN32
    std::unique_ptr<svcctl::DaemonProcess> svcctl_;
#endif
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST_F(ServiceEndToEnd, TwentySecondsThroughTheServiceComeOutMarked) {
    ASSERT_EQ(Program({"-D"}).exitCode, 0u);
    const ProgramOutcome added = Program({"-a"});
    ASSERT_EQ(added.exitCode, 0u);
    std::string device = added.out;
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r'))
        device.pop_back();
    ASSERT_FALSE(device.empty());
    const std::u16string id = ToWide(device);
    std::string node = device;  // the driver's name of the node: the instance id with its separators
    std::replace(node.begin(), node.end(), '#', '\\');

    const fs::path storage =
        audioservice::ServiceConfigurationLocation().storageRoot / platform::pathFromUtf8(device);
    fs::create_directories(storage);
    std::ofstream(storage / "embedder.json") << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": )"
                                             << kKey << R"(, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "News", "id": 4660 } ]
})";
    fs::permissions(storage / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
    const std::uint16_t firstPort = FreePort();
    {
        platform::RegistryKey key = InstanceKey(id, true);
        ASSERT_EQ(key.setString(u"Name", u"Studio", false), 0u);
        ASSERT_EQ(key.setDword(u"HttpPort", firstPort), 0u);
    }

    const std::vector<std::int16_t> pcm = tools::MusicLike(kSeconds, 2, 7);
    WriteWav(folder_ / "music.wav", pcm);
    ASSERT_EQ(control().setSource(node, platform::utf8FromPath(folder_ / "music.wav"), 0), 0u);
    ASSERT_EQ(control().setPaced(true), 0u);

    const ProgramOutcome installed = Program({"-vvv", "-e", "-I"});
    ASSERT_EQ(installed.exitCode, 0u);
    EXPECT_EQ(installed.out, "EventLog registration success\nService Operation Successful\n");
    ASSERT_TRUE(Eventually([&] { return Answers(firstPort); })) << "the instance's port never answered";
    EXPECT_EQ(WebSocketCommand(firstPort, kSwitchOn), R"({"OK":{"command":"set"}})");

    // Name and port change while the audio runs, and both apply.
    const std::uint16_t secondPort = FreePort();
    {
        platform::RegistryKey key = InstanceKey(id, true);
        ASSERT_EQ(key.setString(u"Name", u"On Air", false), 0u);
        ASSERT_EQ(key.setDword(u"HttpPort", secondPort), 0u);
    }
    EXPECT_TRUE(Eventually([&] { return Answers(secondPort); })) << "the new port never answered";
    EXPECT_TRUE(Eventually([&] { return CaptureName(id) == u"On Air"; })) << ToUtf8(CaptureName(id));
    // The change may have started the library instance anew before its saved state held the switch.
    EXPECT_EQ(WebSocketCommand(secondPort, kSwitchOn), R"({"OK":{"command":"set"}})");

    const std::size_t lag = kChunkFrames + kPluginDelay;
    const std::size_t inputFrames = pcm.size() / 2;
    std::vector<std::int32_t> sink;
    ASSERT_TRUE(Eventually([&] {
        sink = control().sink(node).samples;
        return sink.size() / 2 >= inputFrames + lag;
    })) << "the device's sink holds "
        << sink.size() / 2 << " frames";
    const ProgramOutcome stopped = Program({"-K"});
    EXPECT_EQ(stopped.exitCode, 0u);
    EXPECT_EQ(Program({"-r", device}).exitCode, 0u);

    // The source loops: the input of a sink frame f that went through with latency d is frame
    // (f - d) of the file, modulo its length.
    const auto input = [&](std::size_t frame, std::size_t delay, std::size_t channel) {
        const std::size_t at = (frame - delay) % inputFrames;
        return std::int32_t(pcm[at * 2 + channel]) * 65536;
    };
    for (std::size_t i = 0; i < kChunkFrames * 2; ++i)
        ASSERT_EQ(sink[i], 0) << "the first chunk written is silence";
    // Unchanged up to the library's float samples, which keep 24 bits of a 32-bit value.
    const auto same = [](std::int32_t a, std::int32_t b) { return std::abs(std::int64_t{a} - b) <= 256; };
    std::size_t unchanged = kChunkFrames;
    while (unchanged < inputFrames && same(sink[unchanged * 2], input(unchanged, kChunkFrames, 0)) &&
           same(sink[unchanged * 2 + 1], input(unchanged, kChunkFrames, 1)))
        ++unchanged;
    EXPECT_GE(unchanged, 2 * kChunkFrames) << "the input passes unchanged until watermarking is on";
    ASSERT_LT(unchanged + lag, inputFrames)
        << "the audio was never marked; the service's warnings and errors:\n"
        << Complaints();

    // From the switch on, the marked audio comes out one chunk and the library's delay late: a
    // block of it lies within the marking's noise of the input that late, which unmarked audio at
    // another lag does not. At real-time pace the embedder may fall behind: the plug-in then
    // passes its input through unchanged until it has caught up, and the blocks around such a
    // change are neither. On a machine too loaded for real time most of the audio may pass
    // unmarked: the test asks for marked blocks in place and the detector's find, not a share.
    const std::size_t from = unchanged + lag;
    const std::size_t to = inputFrames + lag;
    std::size_t blocks = 0, marked = 0, passed = 0;
    for (std::size_t block = from; block + kChunkFrames <= to; block += kChunkFrames) {
        ++blocks;
        bool through = true;
        double signal = 0.0, difference = 0.0;
        for (std::size_t f = block; f < block + kChunkFrames; ++f) {
            for (std::size_t c = 0; c < 2; ++c) {
                through = through && same(sink[f * 2 + c], input(f, kChunkFrames, c));
                const double reference = input(f, lag, c);
                signal += reference * reference;
                difference += (double(sink[f * 2 + c]) - reference) * (double(sink[f * 2 + c]) - reference);
            }
        }
        if (through) {
            ++passed;
        } else if (difference > 0.0 && signal > 0.0 && 10.0 * std::log10(signal / difference) > 10.0) {
            ++marked;
        }
    }
    EXPECT_GT(marked, 0u) << marked << " of " << blocks << " blocks marked, " << passed << " passed through";
    const std::vector<std::int32_t> output(sink.begin() + std::ptrdiff_t(from * 2),
                                           sink.begin() + std::ptrdiff_t(to * 2));
    EXPECT_TRUE(tools::FindMarks(10, kKey, output, 2).found);

    EXPECT_FALSE(InstanceKey(id, false).valid()) << "the instance key is gone";
    EXPECT_FALSE(fs::exists(storage)) << "the instance folder is gone";
    const auto log = platform::readApplicationLog();
    ASSERT_TRUE(log);
    bool version = false, stopping = false;
    for (const auto& record : *log) {
        if (record.strings.empty()) continue;
        const std::string text = ToUtf8(record.strings.front());
        version |= record.type == platform::EventType::kInformation &&
                   text.find("VELDOR.NX Version ") != std::string::npos;
        stopping |= record.type == platform::EventType::kWarning &&
                    text.find("Instance stopping for On Air") != std::string::npos;
    }
    EXPECT_TRUE(version);
    EXPECT_TRUE(stopping);
}

}  // namespace
