// bench-links: embedder_frontend
// The core per 512-frame block (detect plus embed) and its creation, per layer configuration and
// channel count. One block lasts 10.67 ms at 48000 Hz: the mean must stay far below it.
#include "dsp/trov_emb.h"
#include "frontend/layer_config.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;

// An unknown configuration leaves r at -1 and so gives false, like a failed set-up. The channel
// count and key are filled in before AdjustQuality, which runs only when the set-up returned 0.
bool setUp(ConfigParamsLayer& layer, int config, std::int32_t channels) {
    std::int32_t r = -1;
    switch (config) {
        case 10:
            r = layer.SetupLayer10(kRate, 0, 1969.0f, 5015.0f);
            break;
        case 13:
            r = layer.SetupLayer13(6, kRate, 1000.0f, 8000.0f);
            break;
        case 18:
            r = layer.SetupLayer18(kRate, 1000.0f, 8000.0f);
            break;
        default:
            break;
    }
    layer.channelCount = channels;
    layer.watermarkKey = 4711;
    return r == 0 && layer.AdjustQuality() == 0;
}

// Builds the payload descriptor from the layer, then creates the core and starts marking. The
// result is null when creation fails; otherwise the caller owns it and ends it with
// trov_emb_destroy.
TrovEmbedder* makeCore(const ConfigParamsLayer& layer) {
    const auto& base = layer.base;
    const std::int32_t id = base.identifierBits;
    const std::int32_t total = base.totalPayloadBits;
    const std::int32_t u = base.bitsPerSymbolValue + layer.cyclicBits;
    const std::int32_t aligned = AlignPayloadLength(id, base.extraBits, u);
    const std::uint8_t singleKind = base.splitPackets ? 0 : 1;
    // With split packets the first length is the aligned identifier part, otherwise the total; the
    // second is what the total has beyond the aligned part. Both are scaled by the bit multiplier.
    PayloadDescriptor* d =
        trov_emb_pld_stacked(base.payloadLayouts, (base.splitPackets ? aligned : total) * base.bitMultiplier,
                             (total - aligned) * base.bitMultiplier, base.symbolValueCount, singleKind,
                             base.bitsPerSymbolValue, layer.cyclicBits);
    if (u > 1) {
        trov_emb_pld_add_bit2CyclicSymbol(d, base.bitsPerSymbolValue, singleKind, base.subBlockLength,
                                          layer.band.blockLength);
    }
    if (base.parityCount >= 1) {
        trov_emb_pld_add_parity(d, base.parityCount, singleKind, u, id, total - id);
    }
    // Rounds up, so a partly filled symbol counts as one: 24 identifier bits at 5 bits a symbol
    // give 4.8, hence 5. Zero bits per symbol give 0 instead of a division by zero. The create
    // call adds 2 when packets are split or the total exceeds the identifier, else 1, so here 7 or
    // 6.
    const auto symbols = std::int32_t(u != 0 ? std::ceil(float(id) / float(u)) : 0.0f);
    TrovEmbedder* core = nullptr;
    trov_emb_create(d, layer.watermarkKey, kRate, layer.channelCount, &layer.band, 0, &core,
                    base.subBlockLength, std::int32_t(layer.packetLength / layer.band.blockLength),
                    symbols + ((base.splitPackets || id < total) ? 2 : 1));
    if (core != nullptr) {
        trov_emb_start_marking(core);
    }
    return core;
}

// Takes its own clock readings beside the benchmark's, because the framework reports an average
// while the real-time limit also concerns the slowest block, shown as max_ms.
void BM_CoreBlock(benchmark::State& state) {
    const int config = static_cast<int>(state.range(0));
    const auto channels = static_cast<std::int32_t>(state.range(1));
    ConfigParamsLayer layer;
    if (!setUp(layer, config, channels)) {
        state.SkipWithError("layer set-up failed");
        return;
    }
    TrovEmbedder* core = makeCore(layer);
    if (core == nullptr) {
        state.SkipWithError("core creation failed");
        return;
    }
    // Counts samples over all channels, as the core's calls expect: 8 channels make 8 * 512 =
    // 4096.
    const std::size_t block = static_cast<std::size_t>(channels) * 512;
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    // Holds 64 blocks of noise from a fixed seed, so that runs are comparable. Its size is a
    // multiple of the block, so the position wraps exactly to 0 after the last block and no read
    // passes the end.
    std::vector<float> input(block * 64);
    for (float& v : input) {
        v = noise(rng);
    }
    std::vector<float> output(block);
    std::vector<std::uint8_t> longBits(static_cast<std::size_t>(trov_emb_get_payload_size(core)), 1);
    std::vector<std::uint8_t> shortBits(static_cast<std::size_t>(trov_emb_get_short_payload_size(core)), 0);
    bool longNext = true;
    std::size_t at = 0;
    double maxSeconds = 0.0;
    double sumSeconds = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        const float* in = input.data() + at;
        at = (at + block) % input.size();
        const auto start = std::chrono::steady_clock::now();
        // Payload hand-over lies inside the timed part, so its cost shows in the blocks where the
        // core asks for one.
        if (trov_emb_need_payload(core) == 1) {
            const auto& bits = longNext ? longBits : shortBits;
            trov_emb_set_payload_and_resync(core, static_cast<std::int32_t>(bits.size()), bits.data(),
                                            longNext ? 1 : 0, 0);
            // Long and short payloads take turns, beginning with the long one. A core whose short
            // payload has size 0 gets the long one each time.
            longNext = shortBits.empty() || !longNext;
        }
        std::int32_t n = 0, kind = 0, blockOffset = 0, sampleOffset = 0;
        // Detection comes first because it fills n, which the embed call for the same block then
        // takes.
        trov_emb_detect(core, static_cast<std::int32_t>(block), in, &n, nullptr, &kind, &blockOffset,
                        &sampleOffset);
        trov_emb_embed(core, static_cast<std::int32_t>(block), in, &n, output.data());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(output.data());
        maxSeconds = std::max(maxSeconds, s);
        sumSeconds += s;
        ++blocks;
    }
    state.counters["mean_ms"] = blocks > 0 ? 1e3 * sumSeconds / static_cast<double>(blocks) : 0.0;
    state.counters["max_ms"] = 1e3 * maxSeconds;
    trov_emb_destroy(core);
}

void BM_CoreCreate(benchmark::State& state) {
    const int config = static_cast<int>(state.range(0));
    const auto channels = static_cast<std::int32_t>(state.range(1));
    ConfigParamsLayer layer;
    if (!setUp(layer, config, channels)) {
        state.SkipWithError("layer set-up failed");
        return;
    }
    // Each pass times creation, the start of marking and destruction together; the layer is set up
    // once outside the loop and is not part of the figure.
    for (auto _ : state) {
        TrovEmbedder* core = makeCore(layer);
        if (core == nullptr) {
            state.SkipWithError("core creation failed");
            return;
        }
        trov_emb_destroy(core);
    }
}

// Three configurations by three channel counts make nine runs for each benchmark that applies
// this.
void Configurations(benchmark::internal::Benchmark* b) {
    for (int config : {10, 13, 18}) {
        for (int channels : {1, 2, 8}) {
            b->Args({config, channels});
        }
    }
    b->ArgNames({"config", "channels"});
}

}  // namespace

BENCHMARK(BM_CoreBlock)->Apply(Configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreCreate)->Apply(Configurations)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
