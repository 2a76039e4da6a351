// bench-links: standin_host tools_embed_check
// The whole watermark path at real-time pacing: the stand-in host runs one instance of the
// plug-in (live wrapper and embedder library beside it) over a music-like signal for 60 s per
// chunk size, while 8 CPU-bound processes that the benchmark starts (and ends) keep the machine
// busy. Reported per chunk size:
//   underruns      the plug-in's underruns (its "Tresil underrun ... (total n)" lines); must be 0
//   pass_through   chunks whose output equals their input after the first marked chunk: audio
//                  that left unmarked, counted exactly whatever the log's rate limit; must be 0
//   late_chunks    chunks whose ProcessAudio ended after the next chunk was due (host jitter)
//   call_median, call_p99, call_p999, call_max   ProcessAudio time as a share of the chunk's
//                  duration
//   cpu_share      CPU time of the whole process (every thread of the instance, the embedder's
//                  and the host's included) as a share of one core
// Whether the process may take real-time priority (CAP_SYS_NICE, or RLIMIT_RTPRIO) is printed with the
// figures: the live wrapper asks for it only then. A smoke run (--benchmark_min_time below 1 s)
// runs each chunk size for 2 s instead of 60, without the background load.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "realtime_common.h"

namespace {

double gSeconds = 60.0;
int gBackground = 8;

// CPU-bound children, ended (and reaped) when the object goes.
class BackgroundLoad {
  public:
    explicit BackgroundLoad(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BackgroundLoad() {
        for (const pid_t pid : children_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : children_)
            ::waitpid(pid, nullptr, 0);
    }
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

  private:
    std::vector<pid_t> children_;
};

double ShareAt(const host::AudioRunResult& run, std::uint32_t frames, double q) {
    if (run.callNanos.empty()) return 0.0;
    std::vector<std::uint32_t> sorted = run.callNanos;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t i = std::min(sorted.size() - 1, std::size_t(q * double(sorted.size() - 1) + 0.5));
    return double(sorted[i]) / (double(frames) * 1e9 / 48000.0);
}

void BM_RealTimePath(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    const bench::InstanceFolder folder("quiral-bench-rt-" + std::to_string(::getpid()));
    const std::size_t chunkValues = std::size_t(frames) * 2;
    const std::vector<float> in = bench::LiveInput(gSeconds, frames);
    std::vector<float> out(in.size());

    for (auto _ : state) {
        host::LogSink::Instance().Clear();
        const host::InstanceOptions options = bench::LiveOptions(folder, frames);
        std::string error;
        const BackgroundLoad load(gBackground);
        auto runner = host::InstanceRunner::Open(options, &error);
        if (!runner || runner->staticInitResult() != 1 || !runner->SetOn(true)) {
            state.SkipWithError(runner ? "the instance did not start watermarking" : error.c_str());
            break;
        }
        const host::AudioRunResult run = runner->RunAudio(in, out, host::Pacing{1.0, {}});
        const std::optional<host::WatermarkStatus> status = runner->Status();
        runner->Close();
        const host::CallShares shares = host::ShareOfChunk(run, frames);
        const long long underruns = bench::UnderrunsLogged();
        const std::uint64_t passThrough = bench::PassThroughChunks(in, out, chunkValues);
        const double p999 = ShareAt(run, frames, 0.999);
        state.SetIterationTime(run.wallSeconds);
        state.counters["underruns"] = double(underruns);
        state.counters["pass_through"] = double(passThrough);
        state.counters["late_chunks"] = double(run.lateChunks);
        state.counters["call_median"] = shares.median;
        state.counters["call_p99"] = shares.p99;
        state.counters["call_p999"] = p999;
        state.counters["call_max"] = shares.max;
        state.counters["cpu_share"] = run.wallSeconds > 0 ? run.processCpuSeconds / run.wallSeconds : 0.0;
        // Also when the run fails below: an error hides the counters.
        std::printf(
            "%u frames (%d background processes, real-time priority %s): underruns %lld, pass-through "
            "chunks %llu, late chunks %llu of %llu, ProcessAudio median %.4f p99 %.4f p99.9 %.4f max %.4f "
            "of a chunk, CPU %.3f of one core, status \"%s\"\n",
            frames, gBackground, platform::realTimePriorityAllowed() ? "allowed" : "not allowed", underruns,
            static_cast<unsigned long long>(passThrough), static_cast<unsigned long long>(run.lateChunks),
            static_cast<unsigned long long>(run.chunks), shares.median, shares.p99, p999, shares.max,
            state.counters["cpu_share"].value, status ? status->status.c_str() : "-");
        if (!status ||
            (status->status != "Running" && status->status != "Underrun (audio not watermarked)")) {
            state.SkipWithError("the watermark was not running at the end");
        } else if (underruns != 0 || passThrough != 0) {
            state.SkipWithError("the plug-in ran short of watermarked audio");
        }
    }
}

BENCHMARK(BM_RealTimePath)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (bench_support::SmokeRun(argc, argv)) {
        gSeconds = 2.0;
        gBackground = 0;
    }
    return bench_support::RunBenchmarks(argc, argv);
}
