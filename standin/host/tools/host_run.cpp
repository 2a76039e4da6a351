// Runs one processing instance of the plug-in over a WAV file, as the audio processing library
// would: loads the plug-in by path, creates the instance with a storage folder that holds the
// embedder's configuration, switches watermarking on through a JSON client, feeds the audio chunk
// by chunk on an audio thread and writes what comes out. Prints the host log and the status texts
// that the operator would see.
//
//   quiral-host-run --in input.wav --out output.wav [--config embedder.json] [--storage folder]
//                   [--channel name] [--frames n] [--speed x] [--param KEY=VALUE]... [--log n]
//                   [--plugin path] [--off]
//
// --config is copied into the storage folder as "embedder.json"; without --storage a private
// temporary folder is used and removed afterwards. --speed 1 paces the audio thread in real time
// (the default), 2 twice as fast, 0 runs free. --frames is the chunk size (8 to 256, default 64).
// Exit status: 0 done, 1 the watermark did not reach "Running", 2 failure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/instance_runner.h"
#include "host/log_sink.h"
#include "host/wav_file.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

const char* SeverityName(std::int32_t severity) {
    static const char* const names[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                                        "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
    return severity >= 0 && severity <= 10 ? names[severity] : "?";
}

std::mutex printMutex;

// The host's log: printed as it arrives and kept in the sink.
void PrintLog(std::int32_t severity, const char* text) {
    {
        std::lock_guard lock(printMutex);
        std::printf("log %-5s %s\n", SeverityName(severity), text != nullptr ? text : "");
        std::fflush(stdout);
    }
    host::LogSink::Callback(severity, text);
}

void Say(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Describe(const host::WatermarkStatus& s) {
    std::string text = "status: " + s.status;
    if (!s.curChannel.empty() || s.curId != 0)
        text += " (channel \"" + s.curChannel + "\", id " + std::to_string(s.curId) + ")";
    if (s.displayError) text += " [error shown]";
    return text;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: quiral-host-run --in input.wav --out output.wav [--config embedder.json] "
                 "[--storage folder] [--channel name] [--frames n] [--speed x] [--param KEY=VALUE]... "
                 "[--log n] [--plugin path] [--off]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output, config, storage, channel, plugin = QUIRAL_PLUGIN_LIBRARY_PATH;
    std::uint32_t frames = 64;
    double speed = 1.0;
    int severity = 4;
    bool on = true;
    std::vector<std::pair<std::string, std::string>> params;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--off") {
            on = false;
            continue;
        }
        if (i + 1 >= argc) return Usage(("missing value after " + option).c_str());
        const std::string value = argv[++i];
        if (option == "--in")
            input = value;
        else if (option == "--out")
            output = value;
        else if (option == "--config")
            config = value;
        else if (option == "--storage")
            storage = value;
        else if (option == "--channel")
            channel = value;
        else if (option == "--plugin")
            plugin = value;
        else if (option == "--frames")
            frames = std::uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (option == "--speed")
            speed = std::strtod(value.c_str(), nullptr);
        else if (option == "--log")
            severity = std::atoi(value.c_str());
        else if (option == "--param") {
            const std::size_t eq = value.find('=');
            if (eq == std::string::npos) return Usage("--param takes KEY=VALUE");
            params.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    if (input.empty() || output.empty()) return Usage("--in and --out are required");
    if (!channel.empty()) params.emplace_back("TRESIL_ChannelName", channel);

    host::WavAudio audio;
    std::string error;
    if (!host::ReadWav(input, audio, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), 2;
    if (audio.sampleRate != int(host::kSampleRate) || audio.channels != int(host::kChannels)) {
        std::fprintf(stderr, "%s: the instance takes stereo at 48000 Hz, not %d channels at %d Hz\n",
                     input.c_str(), audio.channels, audio.sampleRate);
        return 2;
    }

    // The storage folder: the caller's, or a private one (the configuration holds the key).
    const bool ownStorage = storage.empty();
    fs::path folder = storage;
    std::error_code ec;
    if (ownStorage) {
        // A folder this run made itself: one left behind, or made by another user of the shared
        // temporary folder, could hold a configuration or read the key.
        const std::string base = "quiral-host-run-" + std::to_string(platform::currentProcessId());
        bool made = false;
        for (int n = 0; n < 1000 && !made && !ec; ++n) {
            folder = fs::temp_directory_path(ec) / (base + "-" + std::to_string(n));
            made = !ec && fs::create_directory(folder, ec);
        }
        if (!made)
            return std::fprintf(stderr, "cannot make a private storage folder: %s\n", ec.message().c_str()),
                   2;
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    if (!config.empty()) {
        fs::copy_file(config, folder / "embedder.json", fs::copy_options::overwrite_existing, ec);
        if (ec) return std::fprintf(stderr, "cannot copy %s: %s\n", config.c_str(), ec.message().c_str()), 2;
        fs::permissions(folder / "embedder.json", fs::perms::owner_read | fs::perms::owner_write, ec);
    }

    host::InstanceOptions options;
    options.pluginPath = fs::absolute(plugin).string();
    options.framesPerChunk = frames;
    options.storageFolder = fs::absolute(folder);
    options.parameters = params;
    options.logSeverity = severity;
    options.log = &PrintLog;
    int exitCode = 0;
    {
        auto runner = host::InstanceRunner::Open(options, &error);
        if (!runner) {
            std::fprintf(stderr, "cannot start the instance: %s\n", error.c_str());
            if (ownStorage) fs::remove_all(folder, ec);
            return 2;
        }
        Say("instance: " + std::to_string(frames) + " frames per chunk, storage " +
            options.storageFolder.string() +
            (runner->staticInitResult() == 1 ? "" : " (StaticInit failed: audio passes unchanged)"));
        if (!runner->SetOn(on))
            Say("the instance refused to switch watermarking " + std::string(on ? "on" : "off"));

        // Whole chunks: the tail is padded with silence and cut off again.
        const std::size_t chunkValues = std::size_t(frames) * host::kChannels;
        const std::size_t length = audio.samples.size();
        std::vector<float> in = audio.samples;
        in.resize((length + chunkValues - 1) / chunkValues * chunkValues, 0.0f);
        std::vector<float> out(in.size(), 0.0f);

        std::string shown;
        bool reachedRunning = false;
        auto showStatus = [&] {
            if (auto status = runner->Status()) {
                reachedRunning = reachedRunning || status->status == "Running";
                const std::string text = Describe(*status);
                if (text != shown) Say(shown = text);
            }
        };
        showStatus();
        runner->StartAudio(in, out, host::Pacing{speed, {}});
        const std::uint64_t total = in.size() / chunkValues;
        while (runner->ChunksDone() < total) {
            // The operator's page polls the status; so does this control thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            showStatus();
        }
        const host::AudioRunResult run = runner->Wait();
        showStatus();
        Say("estimated delay: " + std::to_string(runner->EstimatedDelay()) + " frames");
        const host::CallShares shares = host::ShareOfChunk(run, frames);
        char line[256];
        std::snprintf(
            line, sizeof line,
            "audio: %llu chunks in %.2f s (%llu late), ProcessAudio median %.4f p99 %.4f max %.4f of a "
            "chunk, process CPU %.1f%% of one core",
            static_cast<unsigned long long>(run.chunks), run.wallSeconds,
            static_cast<unsigned long long>(run.lateChunks), shares.median, shares.p99, shares.max,
            run.wallSeconds > 0 ? 100.0 * run.processCpuSeconds / run.wallSeconds : 0.0);
        Say(line);
        Say("TerminateInstance: " + std::to_string(runner->Terminate()));
        runner->Close();

        out.resize(length);
        host::WavAudio result{std::move(out), audio.channels, audio.sampleRate, audio.format};
        if (!host::WriteWav(output, result, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            exitCode = 2;
        } else {
            Say("wrote " + output);
            if (on && !reachedRunning) exitCode = 1;
        }
    }
    if (ownStorage) fs::remove_all(folder, ec);
    return exitCode;
}
