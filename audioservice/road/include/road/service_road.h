#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/registry.h"
#include "vdriver/control.h"

// The service's road as an operator drives it from outside, shared by its end-to-end test and the
// benchmarks: a fresh system root with a stand-in driver of its own, the program run in a working
// folder that holds the driver package, the instances' registry keys and storage folders, and
// commands over an instance's WebSocket. Servers are reached on 127.0.0.1 only. [one thread]

namespace service_road {

// Watermarking on for the channel "News" of EmbedderConfiguration's table.
inline constexpr const char* kSwitchOn =
    R"({"set":{"tresil":{"settings":{"wm":{"on":true,"channelname":"News"}}}}})";

// A port nothing listens on at the time of asking.
std::uint16_t FreePort();

// Whether something accepts a connection on the port now.
bool Answers(std::uint16_t port);

// One command over the instance's WebSocket "/wsorvane", its answer. Throws
// boost::system::system_error when the connection or the exchange fails.
std::string WebSocketCommand(std::uint16_t port, const std::string& json);

// Polls `ready` every `poll` until it holds or `patience` is used up: the service's progress
// shows only from outside, in real time. The patience is a failure guard, never a pacing.
template <typename Ready>
bool Eventually(Ready ready, std::chrono::steady_clock::duration patience = std::chrono::seconds(60),
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// A 48 kHz stereo 16-bit WAV file of interleaved `pcm`; false when it cannot be written.
bool WriteStereoWav(const std::filesystem::path& path, const std::vector<std::int16_t>& pcm);

// The interleaved samples of a WAV file as 32-bit integers (a device's sink, which the driver keeps
// whole on disk while it grows); nothing when it cannot be read.
std::optional<std::vector<std::int32_t>> ReadWav(const std::filesystem::path& path);

// The embedder's configuration (layer 10, the channel "News") with the watermark key `key`.
std::string EmbedderConfiguration(std::int32_t key);

// The driver's name of a device's node: its instance id with backslashes for separators.
std::string NodeOf(const std::string& device);

struct ProgramOutcome {
    std::uint32_t error = 0;  // 0: it ran to its end; else why it did not start
    std::uint32_t exitCode = 0;
    std::string out;
};

// A fresh system root below `folder`: the machine hive and application data in folder/root, the
// driver package in folder/work, an elevated caller, and a stand-in driver daemon of its own. The
// settings that name them are the process's while the object lives (the programs it starts inherit
// them) and go back to what they were with it; the daemon and the folder go with it too.
class ServiceRoot {
  public:
    // Nothing, with the reason, when the folder or the daemon cannot be made.
    static std::unique_ptr<ServiceRoot> Create(const std::filesystem::path& folder, std::string& reason);
    ~ServiceRoot();
    ServiceRoot(const ServiceRoot&) = delete;
    ServiceRoot& operator=(const ServiceRoot&) = delete;

    const std::filesystem::path& Folder() const noexcept { return folder_; }
    const vdriver::Control& Control() const noexcept { return *control_; }

    // The service program with `arguments` in the working folder, run to its end.
    ProgramOutcome Program(const std::vector<std::string>& arguments) const;
    // The service program started in the working folder with its output captured (a caller that
    // starts it must drain the output, or the program blocks once the pipe is full).
    std::optional<platform::ChildProcess> StartProgram(const std::vector<std::string>& arguments) const;

    // "-a": a new device; its instance id, or nothing with the program's output.
    std::optional<std::string> AddDevice(std::string& output) const;
    // The device's instance key (created with every right, or opened to read); an invalid key
    // when it is not there.
    platform::RegistryKey InstanceKey(const std::string& device, bool create) const;
    // The device's name and HTTP port in its instance key; false when a write fails.
    bool NameInstance(const std::string& device, const std::u16string& name, std::uint16_t port) const;
    // The device's storage folder, where the service looks for the embedder's configuration.
    std::filesystem::path Storage(const std::string& device) const;
    // EmbedderConfiguration(key) in the device's storage folder, readable by its owner alone.
    bool WriteEmbedderConfiguration(const std::string& device, std::int32_t key) const;

    // A setting for the processes this one starts, put back at the end.
    void Keep(const std::string& name, const std::string& value);

  private:
    explicit ServiceRoot(std::filesystem::path folder);

    std::filesystem::path folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
    std::unique_ptr<vdriver::DaemonProcess> daemon_;
    std::optional<vdriver::Control> control_;
};

}  // namespace service_road
