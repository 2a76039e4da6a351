// bench-links: embedder_dsp
// Time per block of the quality model (one 1024-sample analysis frame).
#include "dsp/frame.h"
#include "dsp/quality_model.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_QualityModelBlock(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const bool fill = state.range(1) != 0;
    dsp::PctPsycho model(1024, 48000.0f, 300.0f, 10000.0f, fill, 6.0f, type);
    dsp::WindowedFftFrame frame(1);
    // The fixed seed gives each model type the same noise frame to work on.
    std::mt19937 gen(1);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(1024);
    for (auto& v : x) {
        v = d(gen);
    }
    // 1024 real samples give 1024 / 2 + 1 = 513 complex bins.
    std::vector<dsp::vec::cfloat> spectrum(513);
    frame.forward(x.data(), reinterpret_cast<float*>(spectrum.data()));
    std::vector<dsp::vec::cfloat> work(513);
    std::vector<float> threshold;
    for (auto _ : state) {
        // Restores the input before each call, so nothing calcSpec does to work carries into the
        // next iteration. The copy is inside the timed loop and counts towards the result; both
        // vectors hold 513 values, so it doesn't allocate.
        work = spectrum;
        benchmark::DoNotOptimize(model.calcSpec(work.data(), 2, threshold).data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Arguments: model type, hole filling.
BENCHMARK(BM_QualityModelBlock)->Args({0, 0})->Args({1, 1})->Args({2, 0});

BENCHMARK_MAIN();
