// bench-links: audioservice_road tools_embed_check
// The whole service road at real-time pace: on a fresh system root with the stand-in driver (paced),
// the service program runs in console mode, logging to the event log; each instance's device reads a
// music-like WAV and its processing library instance runs the watermark plug-in and the embedder,
// switched on over the instance's WebSocket. Measured from the moment every instance marks:
//   Density (1, 8 and 32 instances, 30 s):
//     late_median, late_max   the stand-in driver's late transfers per instance (writes after the
//                             next read's deadline)
//     pass_median, pass_max   chunks per instance that left the device unmarked once marking had
//                             begun (the plug-in's underruns, counted in audio)
//     underruns               the plug-in's underruns of all instances, as it logged them
//     cpu_per_instance        the service process's CPU time (every thread) per instance, as a
//                             share of one core
//   Soak (one instance, 10 min of audio; only with --soak, as it takes that long):
//     rss_start_mib, rss_end_mib   the service's resident memory, also printed every minute
//     late, pass_through, underruns   the last as the plug-in logged its total
// A table of the density runs follows Google Benchmark's. A smoke run (--benchmark_min_time below
// 1 s) runs one instance for 2 s.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/utf8_path.h"
#include "road/service_road.h"
#include "tools/embed_check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kKey = 424242;
constexpr std::size_t kChunkFrames = 64;  // the library's chunk, and the service's latency
constexpr double kWavSeconds = 20.0;      // the devices' source, looped
constexpr auto kStopPatience = std::chrono::seconds(60);

double gSeconds = 30.0;
double gSoakSeconds = 600.0;

// Figures of one process from /proc (Linux: the benchmarks are not built for Windows).
double CpuSeconds(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

double ResidentMib(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

// The service program in console mode, its standard output drained on a thread of its own: it
// closes when the program ends.
class ConsoleService {
  public:
    explicit ConsoleService(platform::ChildProcess child) : child_(std::move(child)) {
        drainer_ = std::thread([this] {
            while (child_.readOutput()) {
            }
            std::lock_guard lock(mutex_);
            closed_ = true;
            ended_.notify_all();
        });
    }
    // Asks it to stop as an operator's Ctrl+C does; ends it when it does not stop in time.
    ~ConsoleService() {
        ::kill(pid_t(child_.id()), SIGINT);
        {
            std::unique_lock lock(mutex_);
            if (!ended_.wait_for(lock, kStopPatience, [this] { return closed_; })) {
                lock.unlock();
                std::printf("the service did not stop on an interrupt: ended\n");
                child_.terminate(1);
            }
        }
        drainer_.join();
        child_.wait();
    }
    ConsoleService(const ConsoleService&) = delete;
    ConsoleService& operator=(const ConsoleService&) = delete;

    std::uint32_t Pid() const { return child_.id(); }

  private:
    platform::ChildProcess child_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool closed_ = false;
    std::thread drainer_;
};

struct Device {
    std::string id;
    std::uint16_t port = 0;
    std::uint64_t lateAtStart = 0;
    std::string sinkPath;  // the driver's file of what the device's sink received
};

// A fresh root with `count` devices, each with its instance's name, port and embedder
// configuration and the WAV as its paced source; the service started over them, every instance
// switched on. Empty `failure` when all of it went.
class ServiceRun {
  public:
    ServiceRun(std::size_t count, std::string& failure) : pcm_(tools::MusicLike(kWavSeconds, 2, 7)) {
        root_ = service_road::ServiceRoot::Create(
            fs::temp_directory_path() /
                ("quiral-bench-service-" + std::to_string(platform::currentProcessId())),
            failure);
        if (!root_) return;
        failure = Prepare(count);
        if (!failure.empty()) return;
        // Its log goes to the event log, where the plug-in's underruns are read back.
        std::optional<platform::ChildProcess> child = root_->StartProgram({"-e"});
        if (!child) {
            failure = "the service program did not start";
            return;
        }
        service_.emplace(std::move(*child));
        failure = SwitchOn();
    }

    const std::vector<Device>& Devices() const { return devices_; }
    ConsoleService& Service() { return *service_; }

    std::uint64_t LateSinceStart(const Device& device) const {
        std::uint64_t late = 0;
        root_->Control().lateCount(device.id, late);
        return late - device.lateAtStart;
    }
    // Ends the service: the sinks are complete from here on.
    void Stop() { service_.reset(); }

    struct SinkCounts {
        std::optional<double> markedFrom;  // seconds of audio into the sink; nothing if never marked
        std::uint64_t passThrough = 0;     // chunks after the first marked one that equal the input
    };
    // What left the device: unchanged (the input one chunk late) or not, chunk by chunk.
    SinkCounts Counts(const Device& device) const {
        const std::vector<std::int32_t> sink = service_road::ReadWav(platform::pathFromUtf8(device.sinkPath))
                                                   .value_or(std::vector<std::int32_t>{});
        const std::size_t inputFrames = pcm_.size() / 2;
        // Unchanged up to the library's float samples, which keep 24 bits of a 32-bit value.
        const auto same = [&](std::size_t frame, std::size_t channel) {
            const std::int64_t input =
                std::int64_t(pcm_[((frame - kChunkFrames) % inputFrames) * 2 + channel]) * 65536;
            return std::abs(input - sink[frame * 2 + channel]) <= 256;
        };
        const std::size_t frames = sink.size() / 2;
        const std::size_t chunks = frames > kChunkFrames ? frames / kChunkFrames - 1 : 0;
        SinkCounts counts;
        counts.passThrough = bench_support::PassThroughChunks(chunks, [&](std::size_t i) {
            const std::size_t from = (i + 1) * kChunkFrames;  // the first chunk written is silence
            for (std::size_t f = from; f < from + kChunkFrames; ++f) {
                if (!same(f, 0) || !same(f, 1)) {
                    if (!counts.markedFrom) counts.markedFrom = double(from) / 48000.0;
                    return false;
                }
            }
            return true;
        });
        return counts;
    }

  private:
    std::string Prepare(std::size_t count) {
        const fs::path wav = root_->Folder() / "music.wav";
        if (!service_road::WriteStereoWav(wav, pcm_)) return "the WAV cannot be written";
        if (root_->Program({"-D"}).exitCode != 0) return "the driver package did not install";
        std::vector<std::uint16_t> ports;
        while (devices_.size() < count) {
            std::string output;
            const std::optional<std::string> id = root_->AddDevice(output);
            if (!id) return "no device was added: " + output;
            std::uint16_t port = service_road::FreePort();
            while (std::find(ports.begin(), ports.end(), port) != ports.end())
                port = service_road::FreePort();
            ports.push_back(port);
            const std::u16string name =
                u"Studio " + platform::utf8ToUtf16(std::to_string(devices_.size() + 1));
            if (!root_->NameInstance(*id, name, port) || !root_->WriteEmbedderConfiguration(*id, kKey))
                return "the instance's key or storage cannot be written";
            if (root_->Control().setSource(service_road::NodeOf(*id), platform::utf8FromPath(wav), 0) != 0)
                return "the device's source cannot be set";
            devices_.push_back({*id, port, 0, {}});
        }
        return root_->Control().setPaced(true) == 0 ? "" : "the driver cannot be paced";
    }

    std::string SwitchOn() {
        for (Device& device : devices_) {
            if (!service_road::Eventually([&] { return service_road::Answers(device.port); }))
                return "an instance's port never answered";
            try {
                const std::string answer =
                    service_road::WebSocketCommand(device.port, service_road::kSwitchOn);
                if (answer != R"({"OK":{"command":"set"}})")
                    return "watermarking was not switched on: " + answer;
            } catch (const std::exception& error) {
                return std::string("the instance's WebSocket failed: ") + error.what();
            }
        }
        for (Device& device : devices_) {
            root_->Control().lateCount(device.id, device.lateAtStart);
            // Read from the file later: a long run's sink outgrows the driver's control messages.
            device.sinkPath = root_->Control().sink(service_road::NodeOf(device.id)).path;
            if (device.sinkPath.empty()) return "the device's sink has no file";
        }
        return {};
    }

    std::vector<std::int16_t> pcm_;
    std::unique_ptr<service_road::ServiceRoot> root_;
    std::vector<Device> devices_;
    std::optional<ConsoleService> service_;
};

// The plug-in's underruns as it logged them to the event log: each instance's highest total (its
// messages are rate-limited, its total is not), summed. A record names its instance in the last
// bracket before the message, "[ROOT#MEDIA#0000] WM: Tresil underrun ...". -1 when the log cannot
// be read.
long long UnderrunsLogged() {
    constexpr std::string_view kUnderrun = "Tresil underrun, bypass until refill (total ";
    const auto log = platform::readApplicationLog();
    if (!log) return -1;
    std::map<std::string, long long> totals;
    for (const platform::EventRecord& record : *log) {
        if (record.strings.empty()) continue;
        const std::string text = platform::utf16ToUtf8(record.strings.front());
        const std::size_t at = text.find(kUnderrun);
        if (at == std::string::npos) continue;
        const std::size_t open = text.rfind('[', at);
        const std::string instance =
            open == std::string::npos ? "" : text.substr(open, text.find(']', open) - open);
        long long& total = totals[instance];
        total = std::max(total, std::atoll(text.c_str() + at + kUnderrun.size()));
    }
    long long sum = 0;
    for (const auto& [instance, total] : totals)
        sum += total;
    return sum;
}

template <typename T>
T Median(std::vector<T> values) {
    if (values.empty()) return T{};
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct DensityRow {
    std::size_t instances = 0;
    std::vector<std::uint64_t> late;  // per instance
    std::vector<std::uint64_t> passThrough;
    std::size_t neverMarked = 0;  // instances whose audio left unmarked throughout
    long long underruns = 0;      // of all instances, as the plug-in logged them
    double cpuPerInstance = 0;
};
std::vector<DensityRow> gRows;

void SleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void BM_ServiceDensity(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    for (auto _ : state) {
        std::string failure;
        ServiceRun run(count, failure);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        const std::uint32_t pid = run.Service().Pid();
        const double cpuStart = CpuSeconds(pid);
        const auto start = std::chrono::steady_clock::now();
        SleepFor(gSeconds);  // the audio runs at the driver's pace meanwhile
        const double cpu = CpuSeconds(pid) - cpuStart;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        DensityRow row{count, {}, {}, 0, 0, cpu / wall.count() / double(count)};
        for (const Device& device : run.Devices())
            row.late.push_back(run.LateSinceStart(device));
        run.Stop();
        row.underruns = UnderrunsLogged();
        for (const Device& device : run.Devices()) {
            const ServiceRun::SinkCounts counts = run.Counts(device);
            row.passThrough.push_back(counts.passThrough);
            row.neverMarked += counts.markedFrom ? 0 : 1;
        }
        state.SetIterationTime(wall.count());
        state.counters["late_median"] = double(Median(row.late));
        state.counters["late_max"] = double(*std::max_element(row.late.begin(), row.late.end()));
        state.counters["pass_median"] = double(Median(row.passThrough));
        state.counters["pass_max"] =
            double(*std::max_element(row.passThrough.begin(), row.passThrough.end()));
        state.counters["cpu_per_instance"] = row.cpuPerInstance;
        state.counters["never_marked"] = double(row.neverMarked);
        state.counters["underruns"] = double(row.underruns);
        gRows.push_back(std::move(row));
    }
}

void BM_ServiceSoak(benchmark::State& state) {
    for (auto _ : state) {
        std::string failure;
        ServiceRun run(1, failure);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        const std::uint32_t pid = run.Service().Pid();
        const double rssStart = ResidentMib(pid);
        const double cpuStart = CpuSeconds(pid);
        std::printf("soak: resident memory at the start %.1f MiB\n", rssStart);
        const auto start = std::chrono::steady_clock::now();
        for (double done = 0; done < gSoakSeconds;) {
            const double step = std::min(60.0, gSoakSeconds - done);
            SleepFor(step);
            done += step;
            std::printf("soak: %4.0f s of audio, resident memory %.1f MiB, late transfers %llu\n", done,
                        ResidentMib(pid),
                        static_cast<unsigned long long>(run.LateSinceStart(run.Devices()[0])));
            std::fflush(stdout);
        }
        const double rssEnd = ResidentMib(pid);
        const double cpu = CpuSeconds(pid) - cpuStart;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        const std::uint64_t late = run.LateSinceStart(run.Devices()[0]);
        run.Stop();
        const ServiceRun::SinkCounts counts = run.Counts(run.Devices()[0]);
        const std::uint64_t passThrough = counts.passThrough;
        const long long underruns = UnderrunsLogged();
        state.SetIterationTime(wall.count());
        state.counters["rss_start_mib"] = rssStart;
        state.counters["rss_end_mib"] = rssEnd;
        state.counters["late"] = double(late);
        state.counters["pass_through"] = double(passThrough);
        state.counters["underruns"] = double(underruns);
        state.counters["cpu_share"] = cpu / wall.count();
        std::printf(
            "soak: %.0f s, resident memory %.1f -> %.1f MiB, late transfers %llu, underruns %lld, "
            "pass-through chunks %llu, CPU %.3f of one core\n",
            wall.count(), rssStart, rssEnd, static_cast<unsigned long long>(late), underruns,
            static_cast<unsigned long long>(passThrough), cpu / wall.count());
        if (!counts.markedFrom) {
            state.SkipWithError("the audio was never marked");
        } else {
            std::printf("soak: marked from %.2f s of the device's output on\n", *counts.markedFrom);
        }
    }
}

void PrintDensityTable() {
    if (gRows.empty()) return;
    std::map<std::size_t, std::vector<const DensityRow*>> byCount;
    for (const DensityRow& row : gRows)
        byCount[row.instances].push_back(&row);
    std::printf("\nDensity, %.0f s at real-time pace, watermarking on (real-time priority %s)\n", gSeconds,
                platform::realTimePriorityAllowed() ? "allowed" : "not allowed");
    std::printf(
        "instances | runs | late transfers per instance: median (min-max) | pass-through chunks per "
        "instance: median (min-max) | CPU per instance, %% of a core: median (min-max) | underruns logged "
        "per run | never marked\n");
    for (const auto& [count, rows] : byCount) {
        std::vector<std::uint64_t> late, pass;
        std::vector<double> cpu;
        std::size_t neverMarked = 0;
        std::string underruns;
        for (const DensityRow* row : rows) {
            neverMarked += row->neverMarked;
            underruns += (underruns.empty() ? "" : " ") + std::to_string(row->underruns);
            late.insert(late.end(), row->late.begin(), row->late.end());
            pass.insert(pass.end(), row->passThrough.begin(), row->passThrough.end());
            cpu.push_back(row->cpuPerInstance * 100.0);
        }
        const auto [lateMin, lateMax] = std::minmax_element(late.begin(), late.end());
        const auto [passMin, passMax] = std::minmax_element(pass.begin(), pass.end());
        const auto [cpuMin, cpuMax] = std::minmax_element(cpu.begin(), cpu.end());
        std::printf("%9zu | %4zu | %llu (%llu-%llu) | %llu (%llu-%llu) | %.2f (%.2f-%.2f) | %s | %zu\n",
                    count, rows.size(), static_cast<unsigned long long>(Median(late)),
                    static_cast<unsigned long long>(*lateMin), static_cast<unsigned long long>(*lateMax),
                    static_cast<unsigned long long>(Median(pass)), static_cast<unsigned long long>(*passMin),
                    static_cast<unsigned long long>(*passMax), Median(cpu), *cpuMin, *cpuMax,
                    underruns.c_str(), neverMarked);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench_support::SmokeRun(argc, argv);
    bool soak = false;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--soak") {
            soak = true;
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = int(arguments.size());
    if (smoke) gSeconds = gSoakSeconds = 2.0;
    auto* registered = soak ? benchmark::RegisterBenchmark("ServiceSoak", BM_ServiceSoak)
                            : benchmark::RegisterBenchmark("ServiceDensity", BM_ServiceDensity);
    if (!soak) {
        registered->Arg(1);
        if (!smoke) registered->Arg(8)->Arg(32);
    }
    registered->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    if (const int status = bench_support::RunBenchmarks(count, arguments.data()); status != 0) return status;
    PrintDensityTable();
    return 0;
}
