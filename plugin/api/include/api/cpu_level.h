#pragma once
// The process-wide CPU feature level that chooses among the instruction-set builds of the
// processor and of its wrapper-library binding, its names, the check that the processor has
// every feature the level relies on, and the choice of the build that is safe to run.
//
// The level (1..12) is computed once per process from CPUID and kept; 0 means not computed.
// The pure functions take fixed feature words so that tests never depend on the machine.

#include <cstdint>
#include <span>
#include <string>

#include "platform/cpu_features.h"

namespace api {

enum CpuLevel : int {
    kCpuInvalid = 0,
    kCpuDefault = 1,
    kCpuMmx = 2,
    kCpuSse = 3,
    kCpuSse2 = 4,
    kCpuSse3 = 5,
    kCpuSsse3 = 6,
    kCpuSse41 = 7,
    kCpuSse42 = 8,
    kCpuAvx = 9,
    kCpuAvx2 = 10,
    kCpuAvx2Fma = 11,
    kCpuAvx512f = 12,
};

// The instruction-set builds of the processor and of the wrapper binding, lowest first.
enum class ProcessorBuild : int { kSse2 = 0, kSse42 = 1, kAvx = 2, kAvx2Fma = 3, kAvx512 = 4 };
inline constexpr int kProcessorBuildCount = 5;

// Pure: the level that the features select (the first that holds of AVX-512F, AVX2 (+FMA),
// AVX, SSE4.2, SSE4.1, SSSE3, SSE3, SSE2, SSE, MMX; otherwise 1).
int CpuLevelFromFeatures(const platform::CpuFeatures& features) noexcept;

// The level of this machine, computed on the first call (once, also under concurrent calls).
int GetCpuLevel();

// "invalid", "default", "mmx", ..., "avx512f"; "invalid" for 0 and anything outside 1..12.
const char* CpuLevelName(int level) noexcept;

// Pure: true when every feature that `level` relies on is present; otherwise false with the first
// missing feature's name ("mmx", "sse", "sse2", "sse3", "ssse3", "sse4.1", "sse4.2", "avx",
// "avx2", "fma", "avx512f") in `missing`, which is left alone on success.
bool CheckCpuSupportFor(int level, const platform::CpuFeatures& features, std::string& missing);

// CheckCpuSupportFor on this machine's level and features; `detail` is always set to "".
bool CheckCpuSupport(std::string& missing, std::string& detail);

// Pure: the build that a level names (1..7 SSE2, 8 SSE4.2, 9..10 AVX, 11 AVX2 with FMA, 12 AVX-512).
ProcessorBuild BuildForLevel(int level) noexcept;

// Pure: the build to run: the highest build not above BuildForLevel(level) whose own features are
// all present. A level can name a build whose lower features are missing (a virtual machine with
// AVX2 and FMA but without SSE4.2); running it would fault on an illegal instruction. The SSE2
// build is always safe on x86-64.
ProcessorBuild ChooseProcessorBuild(int level, const platform::CpuFeatures& features) noexcept;

// ChooseProcessorBuild for this machine (computes the level when needed).
ProcessorBuild SelectedProcessorBuild();

// The wrapper-library binding of one build: open answers whether the wrapper library was loaded;
// free releases the binding and does nothing when none is held.
struct WrapperBinding {
    bool (*open)() = nullptr;
    void (*free)() = nullptr;
};

// Installs the bindings, indexed by ProcessorBuild (the plug-in library does it at load time).
// Without bindings, or without one for the selected build, loading the wrapper fails.
void RegisterWrapperBindings(std::span<const WrapperBinding, kProcessorBuildCount> bindings);

// The selected build's open, its answer unchanged; false when there is no binding.
bool LoadWrapperLibrary();
// The selected build's free.
void UnloadWrapperLibrary();

}  // namespace api
