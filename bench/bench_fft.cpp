// bench-links: embedder_dsp
// Time per real transform of the FFT object, 256 to 4096 points.
#include "dsp/fft.h"
#include "dsp/vec.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

// Sums two sinusoids computed from the index alone, so every run of a given size transforms the
// same data.
void fillSignal(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        x[i] = std::sin(0.01f * static_cast<float>(i)) + 0.25f * std::cos(0.37f * static_cast<float>(i));
    }
}

void BM_FftForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    dsp::Fft fft(n);
    auto in = dsp::vec::makeAligned<float>(static_cast<std::size_t>(n));
    // A real transform of n points yields n/2 + 1 complex bins, stored as pairs of floats: n = 256
    // gives 129 bins, so 258 floats.
    auto out = dsp::vec::makeAligned<float>(static_cast<std::size_t>(n) + 2);
    fillSignal(in.get(), n);
    for (auto _ : state) {
        fft.forward(in.get(), out.get());
        // Nothing reads the output, so without these two calls the compiler could drop the work
        // being timed.
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FftInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    dsp::Fft fft(n);
    auto in = dsp::vec::makeAligned<float>(static_cast<std::size_t>(n));
    auto spec = dsp::vec::makeAligned<float>(static_cast<std::size_t>(n) + 2);
    auto out = dsp::vec::makeAligned<float>(static_cast<std::size_t>(n));
    fillSignal(in.get(), n);
    // Run once ahead of the timed loop, so the inverse gets the spectrum of a real signal and only
    // the inverse is measured.
    fft.forward(in.get(), spec.get());
    for (auto _ : state) {
        fft.inverse(spec.get(), out.get());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    // One item is one whole transform, whatever its size.
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FftForward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_FftInverse)->RangeMultiplier(2)->Range(256, 4096);

BENCHMARK_MAIN();
