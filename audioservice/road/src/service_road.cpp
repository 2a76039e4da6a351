/*
 * Drives the service program from outside: builds a throwaway root, runs the program as a child
 * process, and talks to it over registry keys, files and loopback sockets. Create prepares
 * folders, environment settings and a driver daemon, and the destructor undoes them in reverse.
 * Programs started in between find their root and daemon through the inherited environment. That
 * environment belongs to the whole process, so two live roots would overwrite each other's
 * settings. The free functions need no root and hold no state between calls.
 */
#include "road/service_road.h"

#include <sndfile.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <fstream>

#include "audioservice/configuration.h"
#include "audioservice/text.h"
#include "platform/environment.h"
#include "platform/loopback_socket.h"
#include "platform/utf8_path.h"

namespace service_road {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

const platform::IpAddress kLoopback = platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4);

// unique_ptr calls its deleter for a non-null pointer only, so a failed sf_open never reaches
// sf_close.
struct SndfileCloser {
    void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};

}  // namespace

std::uint16_t FreePort() {
    int error = 0;
    // Port 0 lets the system pick an unused port. The listener is closed before the number is
    // returned, so nothing reserves the port for the caller.
    const auto s = platform::listenTcp(kLoopback, 0, &error);
    const std::uint16_t port = platform::localPort(s);
    platform::closeSocket(s);
    return port;
}

// The probe makes a real connection and drops it without sending anything, which the server sees
// as a very short client.
bool Answers(std::uint16_t port) {
    int error = 0;
    const auto s = platform::connectTcp(kLoopback, port, &error);
    if (s == platform::kNoSocket) return false;
    platform::closeSocket(s);
    return true;
}

// Each call opens its own connection and blocks until one message has come back. The calls are all
// synchronous, so the io_context is never run.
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
    // The answer is already copied out, so a failing close handshake must not turn a successful
    // command into an exception.
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
    return answer;
}

bool WriteStereoWav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::unique_ptr<SNDFILE, SndfileCloser> out(
        sf_open(platform::utf8FromPath(path).c_str(), SFM_WRITE, &info));
    if (!out) return false;
    // A frame is one left and one right sample. Five values give 2 frames, so the fifth is not
    // written; an empty vector gives a file with no frames and still succeeds.
    const auto frames = static_cast<sf_count_t>(pcm.size() / 2);
    return sf_writef_short(out.get(), pcm.data(), frames) == frames;
}

std::optional<std::vector<std::int32_t>> ReadWav(const fs::path& path) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SndfileCloser> in(
        sf_open(platform::utf8FromPath(path).c_str(), SFM_READ, &info));
    if (!in) return std::nullopt;
    std::vector<std::int32_t> samples(static_cast<std::size_t>(info.frames) *
                                      static_cast<std::size_t>(info.channels));
    // libsndfile scales narrower samples to the full 32-bit range: a 16-bit sample of 1 reads as
    // 65536.
    const sf_count_t read = sf_readf_int(in.get(), samples.data(), info.frames);
    // Fewer frames may arrive than the header announced. With 1000 stereo frames announced and 900
    // read, 2000 values shrink to 1800, so no zero padding passes for audio.
    samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));
    return samples;
}

std::string EmbedderConfiguration(std::int32_t key) {
    return R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": )" +
           std::to_string(key) + R"(, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "News", "id": 4660 } ]
})";
}

std::string NodeOf(const std::string& device) {
    std::string node = device;
    std::replace(node.begin(), node.end(), '#', '\\');
    return node;
}

ServiceRoot::ServiceRoot(fs::path folder) : folder_(std::move(folder)) {}

// Whatever `folder` held before is deleted. Each file step runs only if the one before succeeded,
// so `error` keeps the first failure. An early return destroys `root`, which puts back the
// settings made so far and removes the folder.
std::unique_ptr<ServiceRoot> ServiceRoot::Create(const fs::path& folder, std::string& reason) {
    std::unique_ptr<ServiceRoot> root(new ServiceRoot(folder));
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error) fs::create_directories(folder / "root", error);
    if (!error) fs::create_directories(folder / "work", error);
    if (!error) fs::copy_file(QUIRAL_DRIVER_INF, folder / "work" / "VirtualAudioVeldor.inf", error);
    if (error) {
        reason = "the root folder " + platform::utf8FromPath(folder) + " cannot be made: " + error.message();
        return nullptr;
    }
    // These settings must be in place before the daemon starts, since a child gets its environment
    // at its start. The daemon's address is known only afterwards and is therefore kept last.
    root->Keep(std::string(platform::systemRootSetting), platform::utf8FromPath(folder / "root"));
    root->Keep("QUIRAL_ELEVATED", "1");
    root->daemon_ = vdriver::DaemonProcess::start(vdriver::daemonProgram(), reason);
    if (!root->daemon_) return nullptr;
    root->Keep(std::string(platform::vdriver_wire::kAddressSetting),
               platform::vdriver_wire::addressText(root->daemon_->address()));
    root->control_.emplace(root->daemon_->address());
    return root;
}

ServiceRoot::~ServiceRoot() {
    control_.reset();
    daemon_.reset();
    // Reverse order matters when a name was kept twice: with "a" replaced by "b" and then "c",
    // undoing restores "b" first and "a" last.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
        platform::setEnvironment(it->first, it->second);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void ServiceRoot::Keep(const std::string& name, const std::string& value) {
    // The old value is saved before the overwrite; an empty optional records that the setting did
    // not exist.
    kept_.emplace_back(name, platform::getEnvironment(name));
    platform::setEnvironment(name, value);
}

ProgramOutcome ServiceRoot::Program(const std::vector<std::string>& arguments) const {
    platform::ChildOptions options;
    options.captureOutput = true;
    options.workingFolder = platform::utf8FromPath(folder_ / "work");
    const platform::ProgramRun run = platform::runProgram(QUIRAL_SERVICE_PROGRAM, arguments, options);
    return {run.error, run.exitCode, run.output};
}

std::optional<platform::ChildProcess> ServiceRoot::StartProgram(
    const std::vector<std::string>& arguments) const {
    platform::ChildOptions options;
    options.captureOutput = true;
    options.workingFolder = platform::utf8FromPath(folder_ / "work");
    return platform::ChildProcess::start(QUIRAL_SERVICE_PROGRAM, arguments, options);
}

std::optional<std::string> ServiceRoot::AddDevice(std::string& output) const {
    const ProgramOutcome added = Program({"-a"});
    // Handed over before any check, so the caller can show what the program printed when adding
    // failed.
    output = added.out;
    std::string device = added.out;
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r'))
        device.pop_back();
    // A clean exit that printed nothing but line breaks also counts as failure, because there is
    // no instance id to return.
    if (added.error != 0 || added.exitCode != 0 || device.empty()) return std::nullopt;
    return device;
}

platform::RegistryKey ServiceRoot::InstanceKey(const std::string& device, bool create) const {
    const auto location = audioservice::ServiceConfigurationLocation();
    const std::u16string path =
        location.companyKey + u"\\VELDOR.NX.drv\\instances\\" + audioservice::ToWide(device);
    auto hive = platform::RegistryKey::root(location.hive);
    // Creating also serves a key that already exists, whereas opening leaves the registry
    // unchanged when the key is absent.
    auto key = create ? hive.create(path, platform::registry_access::kAllAccess)
                      : hive.open(path, platform::registry_access::kRead);
    return std::move(key.value);
}

bool ServiceRoot::NameInstance(const std::string& device, const std::u16string& name,
                               std::uint16_t port) const {
    const platform::RegistryKey key = InstanceKey(device, true);
    // The port is written only once the name has been stored, so a failure can leave a name
    // without a new port.
    return key.setString(u"Name", name, false) == 0 && key.setDword(u"HttpPort", port) == 0;
}

fs::path ServiceRoot::Storage(const std::string& device) const {
    return audioservice::ServiceConfigurationLocation().storageRoot / platform::pathFromUtf8(device);
}

bool ServiceRoot::WriteEmbedderConfiguration(const std::string& device, std::int32_t key) const {
    const fs::path storage = Storage(device);
    std::error_code error;
    // This error is not checked by itself: without the folder the stream below cannot open, and
    // the function returns false there.
    fs::create_directories(storage, error);
    {
        std::ofstream out(storage / "embedder.json");
        out << EmbedderConfiguration(key);
        if (!out) return false;
    }
    // The embedder's loader warns about a key file that others can read.
    fs::permissions(storage / "embedder.json", fs::perms::owner_read | fs::perms::owner_write, error);
    return !error;
}

}  // namespace service_road
