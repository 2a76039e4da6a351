// bench-links: standin_vdriver
// The stand-in virtual driver's real-time pacing: a daemon of its own, one device, the service's
// loop of one write and one read of 10 ms per chunk through the device layer for 10 s. Reported:
//   rate_hz        frames read per second of steady time; the target is 48000 within 1 %
//   rate_error_pct its distance from 48000 in percent (a full run fails above 1)
//   late_periods   the daemon's late count for the device (writes after the next read's deadline)
// A smoke run (--benchmark_min_time below 1 s) streams for 0.5 s and checks nothing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/devices.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "vdriver/control.h"
#include "vdriver/stream.h"

namespace {

double gSeconds = 10.0;

void PacedReads(benchmark::State& state) {
    std::string reason;
    auto daemon = vdriver::DaemonProcess::start(vdriver::daemonProgram(), reason, true);
    if (!daemon) {
        state.SkipWithError(reason.c_str());
        return;
    }
    platform::setEnvironment(platform::vdriver_wire::kAddressSetting,
                             platform::vdriver_wire::addressText(daemon->address()));
    const vdriver::Control control(daemon->address());
    std::string id;
    control.addDevice(id);
    const std::u16string path = platform::utf8ToUtf16(control.nodeInfo(id).interfacePath + "\\Control");
    constexpr std::uint32_t kFrames = 480;
    std::vector<std::byte> buffer(kFrames * vdriver::kBytesPerFrame);
    double rate = 0;
    for (auto _ : state) {
        std::uint32_t error = 0;
        const platform::ChannelHandle h = platform::openChannel(path, error);
        if (h == platform::kNoChannel) {
            state.SkipWithError("the channel does not open");
            break;
        }
        platform::ChannelTransfer t;
        // The first read starts the device's clock; the rate is taken from its completion on.
        t.issueRead(h, buffer);
        t.complete();
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t frames = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(gSeconds)) {
            t.issueWrite(h, buffer);
            t.complete();
            t.issueRead(h, buffer);
            frames += t.complete().transferred / vdriver::kBytesPerFrame;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rate = static_cast<double>(frames) / elapsed.count();
        platform::closeChannel(h);
    }
    std::uint64_t late = 0;
    control.lateCount(id, late);
    const double errorPct = std::abs(rate - vdriver::kSampleRate) * 100.0 / vdriver::kSampleRate;
    state.counters["rate_hz"] = rate;
    state.counters["rate_error_pct"] = errorPct;
    state.counters["late_periods"] = static_cast<double>(late);
    if (gSeconds >= 10.0 && errorPct > 1.0) state.SkipWithError("paced reads are more than 1 % off 48 kHz");
    platform::setEnvironment(platform::vdriver_wire::kAddressSetting, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    if (bench_support::SmokeRun(argc, argv)) gSeconds = 0.5;
    benchmark::RegisterBenchmark("VdriverPacedReads", PacedReads)->Iterations(1)->Unit(benchmark::kSecond);
    return bench_support::RunBenchmarks(argc, argv);
}
