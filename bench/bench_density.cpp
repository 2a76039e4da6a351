// bench-links: standin_host tools_embed_check
// Instance density: 64 instances of the plug-in at 64 frames, each in a process of its own under
// the stand-in host, paced at real time for 60 s at once on 8 cores (the benchmark binds itself,
// and so every instance, to the first 8 processors it may use, as taskset would). The run is made
// twice, with watermarking on and with it off. Reported:
//   underruns        the plug-in's logged underruns over every instance (on); must be 0
//   pass_through     chunks left unmarked after the first marked one, over every instance (on)
//   cpu_on, cpu_off  CPU time of an instance's process as a share of one core, median over the
//                    instances, with watermarking on and off
//   cpu_marking      cpu_on - cpu_off: what the plug-in's watermarking and the embedder cost an
//                    instance; the target is at most 0.015
// A smoke run (--benchmark_min_time below 1 s) runs 4 instances for 2 s.

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "realtime_common.h"

namespace {

constexpr std::uint32_t kFrames = 64;
constexpr int kCores = 8;
double gSeconds = 60.0;
int gInstances = 64;

// What one instance's process sends back through its pipe.
struct InstanceResult {
    int ok = 0;
    long long underruns = 0;
    unsigned long long passThrough = 0;
    double cpuSeconds = 0.0;
    double wallSeconds = 0.0;
};

// Binds the process (and what it forks) to its first kCores allowed processors; false when it has
// fewer.
bool BindToCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < kCores; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        ++count;
    }
    return count == kCores && ::sched_setaffinity(0, sizeof(chosen), &chosen) == 0;
}

// One instance over the shared input, in the forked child; its output is the child's own.
InstanceResult RunInstance(const bench::InstanceFolder& folder, const std::vector<float>& in, bool marking) {
    InstanceResult result;
    std::vector<float> out(in.size());
    std::string error;
    auto runner = host::InstanceRunner::Open(bench::LiveOptions(folder, kFrames), &error);
    if (!runner || runner->staticInitResult() != 1 || !runner->SetOn(marking)) return result;
    const host::AudioRunResult run = runner->RunAudio(in, out, host::Pacing{1.0, {}});
    runner->Close();
    result.ok = 1;
    result.underruns = bench::UnderrunsLogged();
    result.passThrough =
        marking ? bench::PassThroughChunks(in, out, std::size_t(kFrames) * host::kChannels) : 0;
    result.cpuSeconds = run.processCpuSeconds;
    result.wallSeconds = run.wallSeconds;
    return result;
}

// Starts every instance at once and collects what they send; a child that fails sends ok = 0.
std::vector<InstanceResult> RunInstances(const bench::InstanceFolder& folder, const std::vector<float>& in,
                                         bool marking) {
    struct Child {
        pid_t pid;
        int fd;
    };
    std::vector<Child> children;
    for (int i = 0; i < gInstances; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const InstanceResult r = RunInstance(folder, in, marking);
            const ssize_t written = ::write(fds[1], &r, sizeof(r));
            ::_exit(written == ssize_t(sizeof(r)) ? 0 : 1);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            break;
        }
        children.push_back({pid, fds[0]});
    }
    std::vector<InstanceResult> results;
    for (const Child& c : children) {
        InstanceResult r;
        if (::read(c.fd, &r, sizeof(r)) != ssize_t(sizeof(r))) r = InstanceResult{};
        ::close(c.fd);
        ::waitpid(c.pid, nullptr, 0);
        results.push_back(r);
    }
    return results;
}

double MedianShare(const std::vector<InstanceResult>& results) {
    std::vector<double> shares;
    for (const InstanceResult& r : results)
        if (r.ok != 0 && r.wallSeconds > 0.0) shares.push_back(r.cpuSeconds / r.wallSeconds);
    if (shares.empty()) return 0.0;
    std::sort(shares.begin(), shares.end());
    const std::size_t n = shares.size();
    return n % 2 == 1 ? shares[n / 2] : 0.5 * (shares[n / 2 - 1] + shares[n / 2]);
}

void BM_InstanceDensity(benchmark::State& state) {
    if (!BindToCores()) {
        state.SkipWithError("fewer than 8 processors are available");
        return;
    }
    const bench::InstanceFolder folder("quiral-bench-density-" + std::to_string(::getpid()));
    // Made before the children fork: they share its pages.
    const std::vector<float> in = bench::LiveInput(gSeconds, kFrames);
    for (auto _ : state) {
        const std::vector<InstanceResult> on = RunInstances(folder, in, true);
        const std::vector<InstanceResult> off = RunInstances(folder, in, false);
        long long underruns = 0;
        unsigned long long passThrough = 0;
        int failed = 0;
        for (const InstanceResult& r : on) {
            underruns += r.underruns;
            passThrough += r.passThrough;
            failed += r.ok == 0 ? 1 : 0;
        }
        for (const InstanceResult& r : off)
            failed += r.ok == 0 ? 1 : 0;
        const double cpuOn = MedianShare(on);
        const double cpuOff = MedianShare(off);
        state.counters["underruns"] = double(underruns);
        state.counters["pass_through"] = double(passThrough);
        state.counters["cpu_on"] = cpuOn;
        state.counters["cpu_off"] = cpuOff;
        state.counters["cpu_marking"] = cpuOn - cpuOff;
        std::printf(
            "%d instances at %u frames on %d cores for %.0f s: underruns %lld, pass-through chunks %llu, "
            "CPU per instance %.4f of a core with watermarking on, %.4f off, %.4f for the watermarking\n",
            gInstances, kFrames, kCores, gSeconds, underruns, passThrough, cpuOn, cpuOff, cpuOn - cpuOff);
        if (failed != 0 || on.size() != std::size_t(gInstances) || off.size() != std::size_t(gInstances)) {
            state.SkipWithError("an instance did not start or did not report");
        }
    }
}

BENCHMARK(BM_InstanceDensity)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (bench_support::SmokeRun(argc, argv)) {
        gSeconds = 2.0;
        gInstances = 4;
    }
    return bench_support::RunBenchmarks(argc, argv);
}
