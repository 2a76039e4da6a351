#pragma once
// One processing instance run the way the audio processing library runs it: a PluginInstance
// (the plug-in loaded by path, StaticInit, logging, a parameters object, CreateInstance3 with a
// storage folder), StartUpdate over the stand-in's services, then an audio thread that hands ProcessAudio one
// chunk of interleaved stereo floats after the other (64-byte aligned buffers), paced in real
// time or free-running. A JSON client of the instance sets `on` and reads the status.
//
// Threads: every member but the audio run's progress is for one control thread; the audio thread
// is the run's own (StartAudio starts it, Wait joins it). Teardown (Close or the destructor)
// follows the host's order: StopUpdate, TerminateUpdate, the services, DeleteClient,
// TerminateInstance (when Terminate was called; DeleteInstance terminates otherwise),
// DeleteInstance, StaticExit.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/plugin_abi.h"
#include "host/plugin_instance.h"

namespace host {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;

struct InstanceOptions {
    std::string pluginPath;  // absolute path of the plug-in library, UTF-8
    std::uint32_t framesPerChunk = 64;
    std::filesystem::path storageFolder;  // the instance's folder (holds "embedder.json"); empty: none
    std::vector<std::pair<std::string, std::string>> parameters;  // SetParameter, in this order
    std::string instanceName = "main";                            // the host's second text
    std::int32_t logSeverity = 4;                                 // SetLogSeverity (4 = INFO)
    QuiralHostLogCallback log = nullptr;                          // null: LogSink::Callback
};

// The watermark status as the operator sees it (the "vu" part of the instance's state).
struct WatermarkStatus {
    std::string status;  // the shown text, e.g. "Running"
    bool error = false;
    bool displayError = false;
    std::int64_t curId = 0;
    std::string curChannel;
    std::vector<std::string> channels;
};

// How the audio thread follows the clock: speed 1 is real time, 2 twice as fast, 0 free-running.
// beforeChunk, when set, runs on the audio thread before each chunk (its index) is handed over;
// a test uses it to hold the audio back until the embedder has caught up.
struct Pacing {
    double speed = 1.0;
    std::function<void(std::uint64_t chunk)> beforeChunk;
};

// What one audio run measured.
struct AudioRunResult {
    std::uint64_t chunks = 0;
    std::uint64_t lateChunks = 0;          // paced runs: chunks that ended after their deadline
    std::vector<std::uint32_t> callNanos;  // duration of each ProcessAudio call
    double wallSeconds = 0.0;
    double processCpuSeconds = 0.0;  // CPU time of every thread of the process during the run
};

// Chunk durations as shares: median, 99th percentile and maximum of the call times over the
// chunk's duration at 48 kHz.
struct CallShares {
    double median = 0.0;
    double p99 = 0.0;
    double max = 0.0;
};
CallShares ShareOfChunk(const AudioRunResult& run, std::uint32_t framesPerChunk);

class InstanceRunner {
  public:
    // Loads and starts the instance; null with the reason in *error when a step fails (the steps
    // already taken are undone). A failing StaticInit is not fatal: the host goes on and the
    // plug-in passes the audio unchanged; staticInitResult() tells.
    static std::unique_ptr<InstanceRunner> Open(const InstanceOptions& options, std::string* error);
    ~InstanceRunner();
    InstanceRunner(const InstanceRunner&) = delete;
    InstanceRunner& operator=(const InstanceRunner&) = delete;

    int staticInitResult() const { return plugin_->staticInitResult(); }
    std::uint32_t framesPerChunk() const { return plugin_->framesPerChunk(); }
    const PluginFunctionTable& table() const { return plugin_->table(); }
    QuiralInstance* instance() const { return plugin_->instance(); }

    bool hasClient() const { return client_ != nullptr; }
    // One JSON request through the runner's client; the answer text (empty for a null answer or
    // when the plug-in gave no client).
    std::string Json(std::string_view request, bool* changed = nullptr);
    // {"set":{"settings":{"wm":{"on":...}}}}: whether the answer is OK.
    bool SetOn(bool on);
    // The status from a "get"; nothing when the answer does not hold it.
    std::optional<WatermarkStatus> Status();
    int EstimatedDelay() const;

    // Starts the audio thread over `input` (interleaved stereo, whole chunks) into `output` (the
    // same size). Both must outlive Wait. One run at a time.
    void StartAudio(std::span<const float> input, std::span<float> output, Pacing pacing);
    // [any-thread] chunks processed so far in the current run.
    std::uint64_t ChunksDone() const { return chunksDone_.load(std::memory_order_acquire); }
    AudioRunResult Wait();
    AudioRunResult RunAudio(std::span<const float> input, std::span<float> output, Pacing pacing) {
        StartAudio(input, output, pacing);
        return Wait();
    }

    // TerminateInstance (once): its result.
    int Terminate();
    // The rest of the teardown; after it only the destructor may be called.
    void Close();

  private:
    InstanceRunner() = default;
    void AudioLoop(std::span<const float> input, std::span<float> output, Pacing pacing);

    std::unique_ptr<PluginInstance> plugin_;
    std::uint32_t frames_ = 0;
    QuiralClient* client_ = nullptr;

    struct AlignedFree {
        void operator()(float* p) const;
    };
    std::unique_ptr<float[], AlignedFree> inBuffer_;
    std::unique_ptr<float[], AlignedFree> outBuffer_;
    std::thread audio_;
    AudioRunResult run_;
    std::atomic<std::uint64_t> chunksDone_{0};
};

}  // namespace host
