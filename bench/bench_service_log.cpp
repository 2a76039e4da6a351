// bench-links: audioservice_core
// What a record costs the service's audio loop: the enqueue into the buffered logger's ring, with
// and without the formatting into the thread's buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "audioservice/buffered_log.h"
#include "audioservice/service_log.h"
#include "logcore/log_ring.h"
#include "logcore/logger.h"

namespace {

constexpr int kBatch = 512;  // half the ring: drained (untimed) between batches

logcore::Record audioRecord(const std::string& message) {
    logcore::Record record;
    record.severity = logcore::kWarn;
    record.line = 120;
    record.file = __FILE__;
    record.function = "void audioservice::CProcessingInstance::AudioLoop()";
    record.message = message;
    return record;
}

// One producer, ring never full: a copy into the slot's reserved texts and one compare-and-swap.
// Messages past the reserved size are cut, so the longest costs no more than the reserve.
void BM_ServiceRingPush(benchmark::State& state) {
    logcore::LogRing ring(audioservice::kBufferedLogTexts);
    ring.setup();
    logcore::LogRingEntry entry = ring.makeEntry();
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    const logcore::Record record = audioRecord(message);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ring.push(record);
        state.PauseTiming();
        while (ring.pop(entry)) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ServiceRingPush)->Arg(32)->Arg(200)->Arg(1000);

// A full ring: the record is dropped and counted after one look at the slot.
void BM_ServiceRingPushFull(benchmark::State& state) {
    logcore::LogRing ring(audioservice::kBufferedLogTexts);
    ring.setup();
    const logcore::Record record = audioRecord("dropped");
    for (std::uint64_t i = 0; i < logcore::LogRing::kCapacity; ++i)
        ring.push(record);
    for (auto _ : state)
        ring.push(record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceRingPushFull);

// Several audio loops at once, one consumer draining.
void BM_ServiceRingPushContended(benchmark::State& state) {
    static logcore::LogRing* ring = nullptr;
    static std::atomic<bool> draining{false};
    static std::thread drainer;
    if (state.thread_index() == 0) {
        ring = new logcore::LogRing(audioservice::kBufferedLogTexts);
        ring->setup();
        draining = true;
        drainer = std::thread([] {
            logcore::LogRingEntry entry = ring->makeEntry();
            while (draining.load())
                ring->pop(entry);
        });
    }
    const logcore::Record record = audioRecord(std::string(64, 'c'));
    for (auto _ : state)
        ring->push(record);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        draining = false;
        drainer.join();
        delete ring;
        ring = nullptr;
    }
}
BENCHMARK(BM_ServiceRingPushContended)->Threads(2)->Threads(4)->UseRealTime();

// Writes nothing: the replay is as cheap as it gets.
class NullAppender final : public logcore::IAppender {
  public:
    void write(const logcore::Record&) override {}
};

// The whole audio-loop call: the buffered logger's severity test, the format into the thread's
// buffer, the record with its time, the ring.
void BM_BufferedLogFormat(benchmark::State& state) {
    audioservice::ReplaceLogAppenders({std::make_shared<NullAppender>(), nullptr});
    audioservice::SetupMainLogger(logcore::kInfo, audioservice::LogTarget::kConsole);
    audioservice::SetupBufferedLogger();
    unsigned buffer = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            SERVICE_LOG_BUFFERED(logcore::kWarn, "buffer %u late by %d us", ++buffer, 250);
        state.PauseTiming();
        audioservice::FlushLogRing();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BufferedLogFormat);

}  // namespace

BENCHMARK_MAIN();
