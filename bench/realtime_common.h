#pragma once
// What the live-path benchmarks share: the instance's folder with its embedder configuration, the
// paced input signal, the plug-in's logged underruns and the exact count of unmarked chunks.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "host/instance_runner.h"
#include "host/log_sink.h"
#include "tools/embed_check.h"

namespace bench {

// The instance's folder under the temporary folder, with a layer-10 configuration for the channel
// "News"; removed with the object.
class InstanceFolder {
  public:
    explicit InstanceFolder(std::string_view name) : path_(std::filesystem::temp_directory_path() / name) {
        namespace fs = std::filesystem;
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all);
        std::ofstream(path_ / "embedder.json") << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": 31337, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "News", "id": 4660 } ]
})";
        fs::permissions(path_ / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    ~InstanceFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    InstanceFolder(const InstanceFolder&) = delete;
    InstanceFolder& operator=(const InstanceFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The options of one instance over that folder, watermarking the channel "News".
inline host::InstanceOptions LiveOptions(const InstanceFolder& folder, std::uint32_t frames) {
    host::InstanceOptions options;
    options.pluginPath = QUIRAL_PLUGIN_LIBRARY_PATH;
    options.framesPerChunk = frames;
    options.storageFolder = folder.path();
    options.parameters = {{"TRESIL_ChannelName", "News"}};
    return options;
}

// Stereo music-like input of whole chunks, as the host hands it over.
inline std::vector<float> LiveInput(double seconds, std::uint32_t frames) {
    const std::vector<std::int16_t> pcm = tools::MusicLike(seconds, 2, 3);
    const std::size_t chunkValues = std::size_t(frames) * host::kChannels;
    std::vector<float> in(pcm.size() / chunkValues * chunkValues);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = float(pcm[i]) / 32768.0f;
    return in;
}

// Chunks, after the first one whose output differs from its input, whose output equals the input.
inline std::uint64_t PassThroughChunks(const std::vector<float>& in, const std::vector<float>& out,
                                       std::size_t chunk) {
    return bench_support::PassThroughChunks(in.size() / chunk, [&](std::size_t i) {
        const auto at = long(i * chunk);
        return std::equal(in.begin() + at, in.begin() + at + long(chunk), out.begin() + at);
    });
}

// The highest underrun total the plug-in logged (its messages are rate-limited, its total is not).
inline long long UnderrunsLogged() {
    long long total = 0;
    for (const host::LogRecord& r : host::LogSink::Instance().Records()) {
        const std::size_t at = r.text.find("Tresil underrun, bypass until refill (total ");
        if (at == std::string::npos) continue;
        total = std::max(total, std::atoll(r.text.c_str() + at + 44));
    }
    return total;
}

}  // namespace bench
