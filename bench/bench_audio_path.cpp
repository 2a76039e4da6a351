// bench-links: plugin_watermark
// The watermark processor's audio path for one chunk, per chunk size, over the fake wrapper of
// the build tree (echo policy: the chunk comes back inside AddAudioBuffer), once watermarked
// output runs: hand-over try-lock, ring read, both conversions, AddAudioBuffer and the output
// check. The fake's own call (a mutex, a call-log line and the echo copy) is part of the figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/parameters.h"
#include "framework/trace_activity.h"
#include "platform/dynlib.h"
#include "platform/text.h"
#include "watermark/watermark_processor.h"

namespace {

using PFN_ClearCallLog = void (*)();

// The complete fake beside this program's build folder, bound once.
struct FakeBinding {
    watermark::WrapperSlot slot;
    PFN_ClearCallLog clearCallLog = nullptr;
    bool bound = false;

    FakeBinding() {
        const std::filesystem::path folder =
            std::filesystem::path(platform::executablePath()).parent_path().parent_path() /
            "standin/tresilwrap/fake/complete";
        if (!slot.BindWrapperLibrary(platform::utf8ToUtf16(folder.string()))) return;
        const platform::LoadResult same = platform::loadLibraryAt((folder / TRESILWRAP_FILE_NAME).string());
        if (!same) return;
        clearCallLog = same.library.function<void()>("TresilFake_ClearCallLog");
        bound = clearCallLog != nullptr;
    }
};

FakeBinding& Fake() {
    static FakeBinding* binding = new FakeBinding;  // the slot outlives every processor
    return *binding;
}

void BM_AudioPath(benchmark::State& state) {
    const auto frames = static_cast<std::int32_t>(state.range(0));
    FakeBinding& fake = Fake();
    if (!fake.bound) {
        state.SkipWithError("the fake wrapper is not built");
        return;
    }
    api::CParameters parameters;
    watermark::WmSettings settings;
    settings.on = true;
    settings.channelname = "A";
    watermark::WmVu vu;
    std::atomic<std::uint8_t> reapply{0};
    framework::CTraceActivity activity;
    std::string name = "bench";
    watermark::ProcessorContext context;
    context.parameters = &parameters;
    context.reapplyRequested = &reapply;
    context.tracing = {&activity, &name};
    context.settings = &settings;
    context.vu = &vu;
    context.slot = &fake.slot;
    context.embedderFolder = "/tmp";
    auto processor = std::make_unique<watermark::WatermarkProcessor>(context, frames);
    processor->ApplySettings();

    std::vector<float> input(2 * static_cast<std::size_t>(frames), 0.25f);
    std::vector<float> output(input.size());
    // Past the output threshold, so that every measured chunk reads the ring.
    for (int k = 0; k < 4096 / frames + 2; ++k) {
        processor->TakeOverConfiguration();
        processor->ProcessChunk(output.data(), input.data());
    }
    std::int64_t sinceClear = 0;
    for (auto _ : state) {
        processor->TakeOverConfiguration();
        processor->ProcessChunk(output.data(), input.data());
        processor->PublishInvalidOutput();
        benchmark::DoNotOptimize(output.data());
        if (++sinceClear == 8192) {
            state.PauseTiming();
            fake.clearCallLog();
            sinceClear = 0;
            state.ResumeTiming();
        }
    }
    if (processor->ConfigurationCopy().link->Status() != watermark::tresil_status::Running) {
        state.SkipWithError("the embedder did not run");
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations() * frames),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    processor.reset();
    fake.clearCallLog();
}

BENCHMARK(BM_AudioPath)
    ->Arg(8)
    ->Arg(12)
    ->Arg(16)
    ->Arg(24)
    ->Arg(32)
    ->Arg(48)
    ->Arg(64)
    ->Arg(128)
    ->Arg(240)
    ->Arg(256);

}  // namespace

BENCHMARK_MAIN();
