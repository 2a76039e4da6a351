// The embedder's job end to end: takes (or makes) a 48 kHz WAV file, runs it through the embedder
// library loaded by path exactly as a caller would, writes the watermarked WAV and runs our own
// detector over it.
//
//   embed_demo [--in input.wav] [--out output.wav] [--config folder] [--library path]
//              [--seconds n]
//   embed_demo --make-signal file.wav [--seconds n]
//   embed_demo --write-config folder
//   embed_demo --detect marked.wav --config folder [--against original.wav --lag frames]
//
// Without --in a music-like stereo test signal of n seconds (default 20) is made and written
// beside the output. Without --config a configuration (layer configuration 10, channel "Demo")
// is written to a private temporary folder. --make-signal only writes the test signal,
// --write-config only writes that configuration into a folder (made private), and --detect only
// runs our detector over a file that something else marked (with --against, also the SNR against
// the original, the marked file lagging it by the given frames). 24-bit input gives 24-bit output;
// 32-bit and floating-point input is read as its samples and written as 24-bit PCM. A mark counts
// as found when the detector stayed locked for a second (tools::kMinLockedSeconds). Exit status:
// 0 mark found (or file written), 1 not found, 2 failure (also a rate other than 48000 Hz).

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/embedder_config.h"
#include "platform/files.h"
#include "tools/embed_check.h"

namespace fs = std::filesystem;

namespace {

// Samples in 32-bit containers, full scale 2^31, and the depth the file is worked at: 24 bits
// for 24- and 32-bit PCM and for floating-point files (their samples, not silence), 16 otherwise.
struct Pcm {
    std::vector<int32_t> samples;
    int32_t channels = 0;
    int32_t rate = 0;
    int32_t bits = 16;
    std::string format;  // the input's sample format when it is not written back as such
};

std::vector<int32_t> Widen(const std::vector<int16_t>& samples) {
    std::vector<int32_t> wide(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        wide[i] = int32_t(uint32_t(int32_t(samples[i])) << 16);
    return wide;
}

std::vector<int16_t> Narrow(const std::vector<int32_t>& samples) {
    std::vector<int16_t> narrow(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        narrow[i] = int16_t(samples[i] >> 16);
    return narrow;
}

bool ReadWav(const std::string& path, Pcm& pcm) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    pcm.channels = info.channels;
    pcm.rate = info.samplerate;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    pcm.bits = 16;
    pcm.format.clear();
    switch (subtype) {
        case SF_FORMAT_PCM_24:
            pcm.bits = 24;
            break;
        case SF_FORMAT_PCM_32:
            pcm.bits = 24;
            pcm.format = "32-bit PCM";
            break;
        case SF_FORMAT_FLOAT:
            pcm.bits = 24;
            pcm.format = "32-bit float";
            break;
        case SF_FORMAT_DOUBLE:
            pcm.bits = 24;
            pcm.format = "64-bit float";
            break;
        case SF_FORMAT_PCM_16:
            break;
        default:
            pcm.format = "a sample format below 16 bits";
            break;
    }
    // Floating-point samples at full scale 1.0 become integers at full scale, not truncated to 0.
    sf_command(file, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    pcm.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t read = sf_readf_int(file, pcm.samples.data(), info.frames);
    sf_close(file);
    pcm.samples.resize(std::size_t(std::max<sf_count_t>(read, 0)) * std::size_t(info.channels));
    if (pcm.bits == 16) pcm.samples = Widen(Narrow(pcm.samples));  // what 16-bit embedding works on
    return true;
}

bool WriteWav(const std::string& path, const std::vector<int32_t>& samples, int32_t channels, int32_t bits) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | (bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const auto frames = sf_count_t(samples.size() / std::size_t(channels));
    const bool ok = sf_writef_int(file, samples.data(), frames) == frames;
    sf_close(file);
    return ok;
}

// The detector's verdict and the share of the file in which it was locked.
int Report(const tools::Detection& found, const std::string& where) {
    if (found.found) {
        std::printf(
            "our detector found the mark%s after %.2f s of audio (ready to judge after %.2f s); "
            "locked for %.1f%% of the file\n",
            where.c_str(), found.foundSeconds, found.readySeconds, 100.0 * found.lockedShare);
        return 0;
    }
    std::printf(
        "our detector did not find the mark%s (locked for %.1f%% of the file, never for %.0f s on end)\n",
        where.c_str(), 100.0 * found.lockedShare, tools::kMinLockedSeconds);
    return 1;
}

// A private folder with a configuration that holds the key: readable by this user only.
std::string WriteDemoConfiguration(fs::path folder = {}) {
    if (folder.empty())
        folder =
            fs::temp_directory_path() /
            ("embed_demo_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = folder / "embedder.json";
    std::ofstream(file) << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": 1234567, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "Demo", "id": 4660 } ]
})";
    if (!platform::setReadableByOthers(file.string().c_str(), false))
        std::fprintf(stderr, "cannot make %s private\n", file.string().c_str());
    return folder.string();
}

// Our detector over a file marked elsewhere (the whole watermark path), with the configuration's
// layer and key.
int DetectOnly(const std::string& marked, const std::string& config, const std::string& against,
               int64_t lag) {
    TresilMedia::EmbedderConfiguration settings;
    const TresilMedia::ConfigurationResult loaded =
        TresilMedia::LoadEmbedderConfiguration(config, "", settings);
    if (loaded.code != 0) {
        std::fprintf(stderr, "%s\n", loaded.error.c_str());
        return 2;
    }
    Pcm pcm;
    if (!ReadWav(marked, pcm) || pcm.channels < 1) {
        std::fprintf(stderr, "cannot read %s\n", marked.c_str());
        return 2;
    }
    if (pcm.rate != 48000) {
        std::fprintf(stderr, "%s: our detector takes 48000 Hz only, not %d Hz\n", marked.c_str(), pcm.rate);
        return 2;
    }
    if (!against.empty()) {
        Pcm original;
        if (!ReadWav(against, original) || original.channels != pcm.channels || lag < 0) {
            std::fprintf(stderr, "cannot compare with %s\n", against.c_str());
            return 2;
        }
        const std::size_t skip = std::size_t(lag) * std::size_t(pcm.channels);
        if (skip < pcm.samples.size()) {
            const std::vector<int32_t> aligned(pcm.samples.begin() + std::ptrdiff_t(skip), pcm.samples.end());
            std::printf("SNR of the marking: %.1f dB\n", tools::SnrDb(original.samples, aligned));
        }
    }
    return Report(tools::FindMarks(settings.settings.layerConfiguration, settings.settings.watermarkKey,
                                   pcm.samples, pcm.channels),
                  " in " + marked);
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output = "watermarked.wav", config, library = QUIRAL_EMBEDDER_LIBRARY;
    std::string makeSignal, writeConfig, detect, against;
    int64_t lag = 0;
    double seconds = 20.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--in")
            input = argv[i + 1];
        else if (option == "--out")
            output = argv[i + 1];
        else if (option == "--config")
            config = argv[i + 1];
        else if (option == "--library")
            library = argv[i + 1];
        else if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (option == "--make-signal")
            makeSignal = argv[i + 1];
        else if (option == "--write-config")
            writeConfig = argv[i + 1];
        else if (option == "--detect")
            detect = argv[i + 1];
        else if (option == "--against")
            against = argv[i + 1];
        else if (option == "--lag")
            lag = std::atoll(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    if (!makeSignal.empty()) {
        if (!WriteWav(makeSignal, Widen(tools::MusicLike(seconds, 2, 11)), 2, 16)) {
            std::fprintf(stderr, "cannot write %s\n", makeSignal.c_str());
            return 2;
        }
        std::printf("made %.1f s of stereo test signal: %s\n", seconds, makeSignal.c_str());
        return 0;
    }
    if (!writeConfig.empty()) {
        const fs::path file = fs::path(WriteDemoConfiguration(writeConfig)) / "embedder.json";
        std::printf("configuration: %s\n", file.string().c_str());
        return 0;
    }
    if (!detect.empty()) {
        if (config.empty()) {
            std::fprintf(stderr, "--detect needs --config\n");
            return 2;
        }
        return DetectOnly(detect, config, against, lag);
    }

    Pcm pcm;
    if (input.empty()) {
        pcm.channels = 2;
        pcm.rate = 48000;
        pcm.samples = Widen(tools::MusicLike(seconds, 2, 11));
        input = (fs::path(output).parent_path() / "demo_input.wav").string();
        if (!WriteWav(input, pcm.samples, 2, 16)) {
            std::fprintf(stderr, "cannot write %s\n", input.c_str());
            return 2;
        }
        std::printf("made %.1f s of stereo test signal: %s\n", seconds, input.c_str());
    } else if (!ReadWav(input, pcm)) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 2;
    }
    if (pcm.rate != 48000) {
        std::fprintf(stderr, "%s: the embedder takes 48000 Hz only, not %d Hz\n", input.c_str(), pcm.rate);
        return 2;
    }

    const bool ownConfig = config.empty();
    if (ownConfig) config = WriteDemoConfiguration();
    TresilMedia::EmbedderConfiguration settings;
    const TresilMedia::ConfigurationResult loaded =
        TresilMedia::LoadEmbedderConfiguration(config, "", settings);
    if (loaded.code != 0 || settings.channels.empty()) {
        std::fprintf(stderr, "%s\n", loaded.code != 0 ? loaded.error.c_str() : "no channel configured");
        return 2;
    }
    const std::string channel = settings.channels.front().name;

    std::vector<int32_t> marked;
    int32_t status = 0;
    std::string failure;
    std::vector<std::string> messages;
    if (pcm.bits == 24) {
        tools::LibraryRun24 run =
            tools::EmbedThroughLibrary24(library, config, channel, pcm.samples, pcm.channels, 4800);
        status = run.status;
        failure = run.failure;
        messages = std::move(run.messages);
        marked = std::move(run.output);
    } else {
        tools::LibraryRun run =
            tools::EmbedThroughLibrary(library, config, channel, Narrow(pcm.samples), pcm.channels, 4800);
        status = run.status;
        failure = run.failure;
        messages = std::move(run.messages);
        marked = Widen(run.output);
    }
    if (ownConfig) fs::remove_all(config);
    for (const std::string& m : messages)
        if (m[0] != '0')  // warnings and errors
            std::printf("embedder: %s\n", m.c_str());
    if (status != 0) {
        std::fprintf(stderr, "embedding failed in %s with status %d\n", failure.c_str(), status);
        return 2;
    }
    if (!WriteWav(output, marked, pcm.channels, pcm.bits)) {
        std::fprintf(stderr, "cannot write %s\n", output.c_str());
        return 2;
    }
    const double audioSeconds = double(pcm.samples.size() / std::size_t(pcm.channels)) / 48000.0;
    std::printf("watermarked %s (channel \"%s\", %.2f s, %d-bit): %s, %zu of %zu samples returned\n",
                input.c_str(), channel.c_str(), audioSeconds, pcm.bits, output.c_str(), marked.size(),
                pcm.samples.size());
    if (!pcm.format.empty())
        std::printf("the input is %s; the watermarked file is %d-bit PCM\n", pcm.format.c_str(), pcm.bits);
    std::printf("SNR of the marking: %.1f dB\n", tools::SnrDb(pcm.samples, marked));

    const tools::Detection before = tools::FindMarks(
        settings.settings.layerConfiguration, settings.settings.watermarkKey, pcm.samples, pcm.channels);
    std::printf("our detector on the input: %s\n", before.found ? "a mark is already there" : "no mark");
    return Report(tools::FindMarks(settings.settings.layerConfiguration, settings.settings.watermarkKey,
                                   marked, pcm.channels),
                  "");
}
