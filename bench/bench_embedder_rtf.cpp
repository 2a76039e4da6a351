// bench-links: embedder_frontend
// Real-time factor of the embedder library (audio seconds per CPU second of the whole process,
// both worker threads included) for stereo 16-bit 48 kHz, per layer configuration that the
// embedder object prepares. Creation and initialization are outside the measured stretch; the
// final flush is inside it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frontend/embedder_interface.h"

namespace {

namespace fs = std::filesystem;
using namespace TresilMedia;

class NullListener final : public IEmbedderListener {
  public:
    void OnMessage(const EmbedderMessage*) override {}
    void OnAudioData(const void*, int64_t, int64_t) override {}
};

constexpr int32_t kChannels = 2;
constexpr double kSeconds = 10.0;
constexpr std::size_t kBufferFrames = 4800;

std::vector<int16_t> TestSignal() {
    const auto frames = std::size_t(kSeconds * 48000.0);
    std::vector<int16_t> pcm(frames * kChannels);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 1500.0f);
    for (std::size_t n = 0; n < frames; ++n) {
        const double tone = 6000.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * double(n) / 48000.0);
        for (int32_t c = 0; c < kChannels; ++c)
            pcm[n * kChannels + std::size_t(c)] = int16_t(tone + noise(random));
    }
    return pcm;
}

std::string WriteConfiguration(int32_t layerConfiguration) {
    const fs::path folder =
        fs::temp_directory_path() /
        ("bench_embedder_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    std::ofstream(folder / "embedder.json")
        << "{\"watermark\": {\"layerConfiguration\": " << layerConfiguration
        << ", \"watermarkKey\": 1234567, \"quality\": 9.0, \"modelType\": 0, \"pilotToneStrength\": 0.0},"
           " \"channels\": [{\"name\": \"Bench\", \"id\": 4660}]}";
    fs::permissions(folder / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
    return folder.string();
}

void BM_EmbedderRealTimeFactor(benchmark::State& state) {
    const auto layer = int32_t(state.range(0));
    static const std::vector<int16_t> pcm = TestSignal();
    const std::string folder = WriteConfiguration(layer);
    NullListener listener;
    double audioSeconds = 0.0;
    double cpuSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        IDornLiveAudioEmbedder* embedder = nullptr;
        IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
        if (CreateDornLiveAudioEmbedder(folder.c_str(), "", &listener, &embedder, nullptr) != 0 ||
            embedder->GetParameters(&parameters) != 0 || parameters->SetBitsPerSample(16) != 0 ||
            parameters->SetChannels(kChannels) != 0 || embedder->SetChannelName("Bench") != 0 ||
            embedder->Initialize() != 0) {
            state.SkipWithError("the embedder cannot be initialized");
            if (embedder != nullptr) DestroyDornLiveAudioEmbedder(embedder);
            break;
        }
        state.ResumeTiming();
        const std::clock_t start = std::clock();
        const std::size_t step = kBufferFrames * kChannels;
        for (std::size_t at = 0; at < pcm.size(); at += step)
            embedder->AddAudioBuffer(pcm.data() + at, int32_t(step * 2), int64_t(at));
        embedder->Finalize();
        cpuSeconds += double(std::clock() - start) / CLOCKS_PER_SEC;
        audioSeconds += kSeconds;
        state.PauseTiming();
        DestroyDornLiveAudioEmbedder(embedder);
        state.ResumeTiming();
    }
    fs::remove_all(folder);
    if (cpuSeconds > 0.0) state.counters["audio_s_per_cpu_s"] = audioSeconds / cpuSeconds;
}

// Layer configuration 13 needs an identifier type, which the embedder object never sets: it is
// refused there and cannot be measured through the library.
BENCHMARK(BM_EmbedderRealTimeFactor)
    ->Arg(10)
    ->Arg(18)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
