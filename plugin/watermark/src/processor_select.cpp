/*
 * Ties a processor build to its factories and to the text naming its instruction sets.
 * FindProcessorFactory gets the build's table from TableOf and searches it by chunk size, while
 * ProcessorBuildInstructionSets answers from a switch of its own, so a new build needs a case in
 * both.
 */
#include "processor_builds.h"

namespace watermark {

namespace {

const ProcessorFactoryEntry* TableOf(api::ProcessorBuild build) noexcept {
    switch (build) {
        case api::ProcessorBuild::kSse2:
            return build_sse2::kProcessorFactories.entries;
        case api::ProcessorBuild::kSse42:
            return build_sse42::kProcessorFactories.entries;
        case api::ProcessorBuild::kAvx:
            return build_avx::kProcessorFactories.entries;
        case api::ProcessorBuild::kAvx2Fma:
            return build_avx2fma::kProcessorFactories.entries;
        case api::ProcessorBuild::kAvx512:
            return build_avx512::kProcessorFactories.entries;
    }
    // Reached by a value outside the enumerators above, such as a cast integer;
    // FindProcessorFactory tests for this null before it indexes the table.
    return nullptr;
}

}  // namespace

ProcessorFactory FindProcessorFactory(api::ProcessorBuild build, std::int32_t frames) noexcept {
    const ProcessorFactoryEntry* table = TableOf(build);
    if (table == nullptr) return nullptr;
    // Relies on the table holding kChunkSizeCount entries. A frame count without an entry ends in
    // null, which CreateStages turns into an exception.
    for (int i = 0; i < kChunkSizeCount; ++i) {
        if (table[i].frames == frames) return table[i].create;
    }
    return nullptr;
}

const char* ProcessorBuildInstructionSets(api::ProcessorBuild build) noexcept {
    switch (build) {
        case api::ProcessorBuild::kSse2:
            return "SSE, SSE2";
        case api::ProcessorBuild::kSse42:
            return "SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
        // The AVX2-with-FMA build announces itself with the AVX build's text.
        case api::ProcessorBuild::kAvx:
        case api::ProcessorBuild::kAvx2Fma:
            return "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
        case api::ProcessorBuild::kAvx512:
            return "AVX512, FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2";
    }
    return "";
}

}  // namespace watermark
