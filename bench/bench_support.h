#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <benchmark/benchmark.h>

// What the benchmarks share about how they are run and what they count.

namespace bench_support {

// Google Benchmark's own main, for programs that set their sizes or register benchmarks first: 1
// for an argument it does not know.
inline int RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Whether this is a smoke run (--benchmark_min_time below 1 s, as scripts/bench --smoke asks):
// the run only shows that the benchmark still works, and the paced benchmarks shorten theirs.
inline bool SmokeRun(int argc, char** argv) {
    constexpr std::string_view kMinTime = "--benchmark_min_time=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, kMinTime.size()) == kMinTime && std::atof(argv[i] + kMinTime.size()) < 1.0)
            return true;
    }
    return false;
}

// Of `chunks` in order, those after the first one that left changed (`passedThrough(i)` false)
// which left unchanged: audio that the plug-in let through unmarked once marking had begun.
template <typename PassedThrough>
std::uint64_t PassThroughChunks(std::size_t chunks, PassedThrough passedThrough) {
    std::uint64_t count = 0;
    bool marked = false;
    for (std::size_t i = 0; i < chunks; ++i) {
        const bool same = passedThrough(i);
        if (!marked) {
            marked = !same;
        } else if (same) {
            ++count;
        }
    }
    return count;
}

}  // namespace bench_support
