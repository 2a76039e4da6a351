// bench-links: plugin_api
// Enqueue time of the plug-in's lock-free log ring: what a record costs the audio thread.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "api/host_log.h"

namespace {

constexpr int kBatch = 512;  // half the ring: flushed (untimed) between batches

logcore::Record AudioRecord(const std::string& message) {
    logcore::Record record;
    record.severity = logcore::kError;
    record.line = 120;
    record.file = __FILE__;
    record.function = "ProcessChunk";
    record.message = message;
    return record;
}

// One writer, ring never full: the copy into a preallocated cell and one compare-and-swap.
void BM_RingEnqueue(benchmark::State& state) {
    api::AsyncAppender ring;
    ring.Setup();
    logcore::Logger sink(0, 10);  // no appenders: the replay is as cheap as it gets
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    const logcore::Record record = AudioRecord(message);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ring.write(record);
        state.PauseTiming();
        ring.Flush(sink);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RingEnqueue)->Arg(32)->Arg(200)->Arg(1000);

// A full ring: the record is dropped after one look at the cell.
void BM_RingEnqueueFull(benchmark::State& state) {
    api::AsyncAppender ring;
    ring.Setup();
    const logcore::Record record = AudioRecord("dropped");
    for (std::uint64_t i = 0; i < api::AsyncAppender::kCapacity; ++i)
        ring.write(record);
    for (auto _ : state)
        ring.write(record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingEnqueueFull);

// Several writers at once (the audio threads of several instances), one flusher draining.
void BM_RingEnqueueContended(benchmark::State& state) {
    static api::AsyncAppender* ring = nullptr;
    static std::atomic<bool> draining{false};
    static std::thread drainer;
    static logcore::Logger sink(0, 10);
    if (state.thread_index() == 0) {
        ring = new api::AsyncAppender();
        ring->Setup();
        draining = true;
        drainer = std::thread([] {
            while (draining.load())
                ring->Flush(sink);
        });
    }
    const logcore::Record record = AudioRecord(std::string(64, 'c'));
    for (auto _ : state)
        ring->write(record);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        draining = false;
        drainer.join();
        delete ring;
        ring = nullptr;
    }
}
BENCHMARK(BM_RingEnqueueContended)->Threads(2)->Threads(4)->UseRealTime();

// The whole audio-path call: the logger's severity test, the record, the ring.
void BM_AudioLoggerWrite(benchmark::State& state) {
    api::SetupHostLogging();
    api::SetLogSeverity(4);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            api::Log(api::kAudioLogger, logcore::kError, "Got invalid process input");
        state.PauseTiming();
        api::FlushLogRing();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AudioLoggerWrite);

}  // namespace

BENCHMARK_MAIN();
