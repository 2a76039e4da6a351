// bench-links: plugin_watermark
// The chunk entry of the processing object: one chunk through the framework's audio entry and
// the selected processor build, for each chunk size, with watermarking switched off (bypassed)
// and on (processed).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "api/parameters.h"
#include "watermark/watermark_processing.h"

namespace {

void BM_ChunkEntry(benchmark::State& state) {
    const auto frames = static_cast<std::int32_t>(state.range(0));
    const bool on = state.range(1) != 0;
    api::CParameters parameters;
    watermark::CWatermarkProcessing processing(false, parameters, frames);
    {
        std::lock_guard<std::mutex> lock(processing.SettingsLock());
        processing.State().settings.on = on;
    }
    processing.ApplySettingsToProcessor();
    const std::size_t bytes = static_cast<std::size_t>(frames) * 8;
    auto* input = static_cast<float*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    auto* output = static_cast<float*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    for (std::int32_t i = 0; i < 2 * frames; ++i)
        input[i] = static_cast<float>(i % 100) * 0.001f;
    for (auto _ : state) {
        processing.ProcessInterleaved(input, output);
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
    state.SetLabel(on ? "on" : "off");
    std::free(input);
    std::free(output);
}

BENCHMARK(BM_ChunkEntry)->ArgsProduct({{8, 12, 16, 24, 32, 48, 64, 128, 240, 256}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
