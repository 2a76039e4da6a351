#pragma once
// The factory tables of the five processor builds, one entry per possible chunk size
// (api::kPossibleChunkSizes, in its order). Each table is defined in its build's object
// (builds/processor_<build>.cpp); only the chosen factory is ever called, so a build's code runs
// only on a machine that has its instruction sets.

#include <cstddef>
#include <cstdint>

#include "api/library_entries.h"
#include "watermark/processor.h"
#include "watermark/watermark_processor.h"

namespace watermark {

// The possible chunk sizes without the list's closing 0.
inline constexpr int kChunkSizeCount =
    static_cast<int>(sizeof(api::kPossibleChunkSizes) / sizeof(api::kPossibleChunkSizes[0])) - 1;

// Every possible size is a chunk that a processor can hold, and the list ends with its 0.
consteval bool ChunkSizesFitTheBuilds() {
    for (int i = 0; i < kChunkSizeCount; ++i) {
        const std::int32_t frames = api::kPossibleChunkSizes[i];
        if (frames <= 0 || frames > kMaxChunkFrames) return false;
    }
    return api::kPossibleChunkSizes[kChunkSizeCount] == 0;
}
static_assert(ChunkSizesFitTheBuilds(),
              "the possible chunk sizes are what the processor builds are made for");

struct ProcessorFactoryEntry {
    std::int32_t frames;
    ProcessorFactory create;
};

// One build's factories, index by index those of api::kPossibleChunkSizes.
struct ProcessorFactoryTable {
    ProcessorFactoryEntry entries[kChunkSizeCount];
};

namespace build_sse2 {
extern const ProcessorFactoryTable kProcessorFactories;
}
namespace build_sse42 {
extern const ProcessorFactoryTable kProcessorFactories;
}
namespace build_avx {
extern const ProcessorFactoryTable kProcessorFactories;
}
namespace build_avx2fma {
extern const ProcessorFactoryTable kProcessorFactories;
}
namespace build_avx512 {
extern const ProcessorFactoryTable kProcessorFactories;
}

}  // namespace watermark
