#pragma once
// The factory tables of the five processor builds, one entry per chunk size. Each table is
// defined in its build's object (builds/processor_<build>.cpp); only the chosen factory is
// ever called, so a build's code runs only on a machine that has its instruction sets.

#include <cstdint>

#include "watermark/processor.h"

namespace watermark {

inline constexpr int kChunkSizeCount = 10;

struct ProcessorFactoryEntry {
    std::int32_t frames;
    ProcessorFactory create;
};

namespace build_sse2 {
extern const ProcessorFactoryEntry kProcessorFactories[kChunkSizeCount];
}
namespace build_sse42 {
extern const ProcessorFactoryEntry kProcessorFactories[kChunkSizeCount];
}
namespace build_avx {
extern const ProcessorFactoryEntry kProcessorFactories[kChunkSizeCount];
}
namespace build_avx2fma {
extern const ProcessorFactoryEntry kProcessorFactories[kChunkSizeCount];
}
namespace build_avx512 {
extern const ProcessorFactoryEntry kProcessorFactories[kChunkSizeCount];
}

}  // namespace watermark
