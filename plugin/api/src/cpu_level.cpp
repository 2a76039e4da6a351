/*
 * Reads the processor's features once, reduces them to a single level and picks the wrapper build
 * that suits it. The level proposes a build, and the feature flags then confirm it or push the
 * choice down. Loading and unloading go through a table of bindings that must be registered first,
 * indexed by the chosen build.
 */
#include "api/cpu_level.h"

#include <array>
#include <atomic>
#include <mutex>

namespace api {

namespace {

// kCpuInvalid means "not computed yet". The level is stored after g_features is filled, so code
// that has seen a valid level may read g_features without a lock.
std::atomic<int> g_level{kCpuInvalid};
std::once_flag g_levelOnce;
platform::CpuFeatures g_features;  // written once under g_levelOnce

std::atomic<const WrapperBinding*> g_bindings{nullptr};
std::array<WrapperBinding, kProcessorBuildCount> g_bindingStore;

void ComputeLevel() {
    std::call_once(g_levelOnce, [] {
        g_features = platform::decodeCpuFeatures(platform::readCpuFeatureWords());
        g_level.store(CpuLevelFromFeatures(g_features));
    });
}

// Every feature that a build's code may use.
bool BuildFeaturesPresent(ProcessorBuild build, const platform::CpuFeatures& f) noexcept {
    const bool sse2 = f.sse2;
    const bool sse42 = sse2 && f.sse3 && f.ssse3 && f.sse41 && f.sse42;
    const bool avx = sse42 && f.avx;
    const bool avx2fma = avx && f.avx2 && f.fma;
    switch (build) {
        case ProcessorBuild::kSse2:
            return true;  // part of x86-64
        case ProcessorBuild::kSse42:
            return sse42;
        case ProcessorBuild::kAvx:
            return avx;
        case ProcessorBuild::kAvx2Fma:
            return avx2fma;
        case ProcessorBuild::kAvx512:
            return avx2fma && f.avx512f;
    }
    return false;
}

}  // namespace

// Reports the highest feature found without checking the lower ones, which is why
// ChooseProcessorBuild tests them separately.
int CpuLevelFromFeatures(const platform::CpuFeatures& f) noexcept {
    if (f.avx512f) return kCpuAvx512f;
    if (f.avx2) return f.fma ? kCpuAvx2Fma : kCpuAvx2;
    if (f.avx) return kCpuAvx;
    if (f.sse42) return kCpuSse42;
    if (f.sse41) return kCpuSse41;
    if (f.ssse3) return kCpuSsse3;
    if (f.sse3) return kCpuSse3;
    if (f.sse2) return kCpuSse2;
    if (f.sse) return kCpuSse;
    if (f.mmx) return kCpuMmx;
    return kCpuDefault;
}

int GetCpuLevel() {
    const int level = g_level.load();
    if (level != kCpuInvalid) return level;
    ComputeLevel();
    return g_level.load();
}

const char* CpuLevelName(int level) noexcept {
    static constexpr const char* kNames[] = {"invalid", "default",  "mmx",    "sse",   "sse2",
                                             "sse3",    "ssse3",    "sse41",  "sse42", "avx",
                                             "avx2",    "avx2+fma", "avx512f"};
    // Level is the index into kNames, so the names must stay in the order of the level constants.
    if (level < 0 || level > kCpuAvx512f) return "invalid";
    return kNames[level];
}

bool CheckCpuSupportFor(int level, const platform::CpuFeatures& f, std::string& missing) {
    // A row applies to levels greater than its number: level 9 needs everything up to avx (row 8)
    // but not avx2 (row 9). The first absent feature is the one reported.
    struct Test {
        int above;
        bool present;
        const char* name;
    };
    const Test tests[] = {
        {1, f.mmx, "mmx"},     {2, f.sse, "sse"},      {3, f.sse2, "sse2"},        {4, f.sse3, "sse3"},
        {5, f.ssse3, "ssse3"}, {6, f.sse41, "sse4.1"}, {7, f.sse42, "sse4.2"},     {8, f.avx, "avx"},
        {9, f.avx2, "avx2"},   {10, f.fma, "fma"},     {11, f.avx512f, "avx512f"},
    };
    for (const Test& test : tests) {
        if (level > test.above && !test.present) {
            missing = test.name;
            return false;
        }
    }
    return true;
}

bool CheckCpuSupport(std::string& missing, std::string& detail) {
    const int level = GetCpuLevel();
    detail.clear();
    return CheckCpuSupportFor(level, g_features, missing);
}

// Level 10, AVX2 without FMA, is not above 10 and so falls to kAvx, because the next build up
// needs both features.
ProcessorBuild BuildForLevel(int level) noexcept {
    if (level > 11) return ProcessorBuild::kAvx512;
    if (level > 10) return ProcessorBuild::kAvx2Fma;
    if (level > 8) return ProcessorBuild::kAvx;
    if (level > 7) return ProcessorBuild::kSse42;
    return ProcessorBuild::kSse2;
}

ProcessorBuild ChooseProcessorBuild(int level, const platform::CpuFeatures& features) noexcept {
    int build = static_cast<int>(BuildForLevel(level));
    // With level 12 but no FMA, kAvx512 and kAvx2Fma are both rejected and kAvx is tried next. The
    // loop relies on builds being numbered from least to most demanding, and stops at 0 at the
    // latest.
    while (build > 0 && !BuildFeaturesPresent(static_cast<ProcessorBuild>(build), features))
        --build;
    return static_cast<ProcessorBuild>(build);
}

ProcessorBuild SelectedProcessorBuild() {
    const int level = GetCpuLevel();
    return ChooseProcessorBuild(level, g_features);
}

void RegisterWrapperBindings(std::span<const WrapperBinding, kProcessorBuildCount> bindings) {
    for (int i = 0; i < kProcessorBuildCount; ++i)
        g_bindingStore[i] = bindings[i];
    // Published only after the copy is complete, so a loader sees either no table or a full one.
    g_bindings.store(g_bindingStore.data());
}

bool LoadWrapperLibrary() {
    const WrapperBinding* bindings = g_bindings.load();
    if (bindings == nullptr) return false;
    const WrapperBinding& binding = bindings[static_cast<int>(SelectedProcessorBuild())];
    return binding.open != nullptr && binding.open();
}

void UnloadWrapperLibrary() {
    const WrapperBinding* bindings = g_bindings.load();
    if (bindings == nullptr) return;
    // Level and features are fixed after the first computation, so this finds the same binding
    // that LoadWrapperLibrary opened.
    const WrapperBinding& binding = bindings[static_cast<int>(SelectedProcessorBuild())];
    if (binding.free != nullptr) binding.free();
}

}  // namespace api
