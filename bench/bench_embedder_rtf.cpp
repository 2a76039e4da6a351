// bench-links: embedder_frontend
// Real-time factor of the embedder library (audio seconds per CPU second of the whole process,
// both worker threads included) for 180 s of stereo 16-bit 48 kHz, per layer configuration that
// the embedder object prepares. Creation and initialization are outside the measured stretch; the
// final flush is inside it. Each configuration runs several times; reported:
//   rtf_median, rtf_min, rtf_max   audio seconds per CPU second over the runs
//   switches_per_block             context switches of the process (voluntary and forced) per
//                                  512-frame block, median over the runs
//   kernel_share                   system CPU time over all CPU time, median over the runs
// Build it optimised (-O3) to compare with other programs; the default build's figures are lower.
// A smoke run (--benchmark_min_time below 1 s) runs 2 s once.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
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
constexpr std::size_t kBufferFrames = 4800;
double gSeconds = 180.0;
int gRuns = 5;

std::vector<int16_t> TestSignal(double seconds) {
    const auto frames = std::size_t(seconds * 48000.0);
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

struct Usage {
    double user = 0.0;
    double system = 0.0;
    long switches = 0;
};

Usage ProcessUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6, u.ru_nvcsw + u.ru_nivcsw};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_EmbedderRealTimeFactor(benchmark::State& state) {
    const auto layer = int32_t(state.range(0));
    static const std::vector<int16_t> pcm = TestSignal(gSeconds);
    const std::string folder = WriteConfiguration(layer);
    NullListener listener;
    std::vector<double> factors;
    std::vector<double> switches;
    std::vector<double> kernel;
    const double blocks = gSeconds * 48000.0 / 512.0;
    for (auto _ : state) {
        for (int run = 0; run < gRuns; ++run) {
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
            const Usage before = ProcessUsage();
            const std::size_t step = kBufferFrames * kChannels;
            for (std::size_t at = 0; at < pcm.size(); at += step)
                embedder->AddAudioBuffer(pcm.data() + at, int32_t(std::min(step, pcm.size() - at) * 2),
                                         int64_t(at));
            embedder->Finalize();
            const Usage after = ProcessUsage();
            DestroyDornLiveAudioEmbedder(embedder);
            const double user = after.user - before.user;
            const double system = after.system - before.system;
            if (user + system <= 0.0) continue;
            factors.push_back(gSeconds / (user + system));
            switches.push_back(double(after.switches - before.switches) / blocks);
            kernel.push_back(system / (user + system));
        }
    }
    fs::remove_all(folder);
    if (factors.empty()) return;
    state.counters["rtf_median"] = Median(factors);
    state.counters["rtf_min"] = *std::min_element(factors.begin(), factors.end());
    state.counters["rtf_max"] = *std::max_element(factors.begin(), factors.end());
    state.counters["switches_per_block"] = Median(switches);
    state.counters["kernel_share"] = Median(kernel);
    std::printf(
        "layer %d: RTF median %.1f (min %.1f, max %.1f) over %zu runs of %.0f s, %.2f context switches per "
        "block, kernel %.1f %%\n",
        layer, Median(factors), state.counters["rtf_min"].value, state.counters["rtf_max"].value,
        factors.size(), gSeconds, Median(switches), 100.0 * Median(kernel));
}

// Layer configuration 13 needs an identifier type, which the embedder object never sets: it is
// refused there and cannot be measured through the library.
BENCHMARK(BM_EmbedderRealTimeFactor)
    ->Arg(10)
    ->Arg(18)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (bench_support::SmokeRun(argc, argv)) {
        gSeconds = 2.0;
        gRuns = 1;
    }
    return bench_support::RunBenchmarks(argc, argv);
}
