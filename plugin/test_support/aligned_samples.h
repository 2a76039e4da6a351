#pragma once
// Sample buffers on the 64-byte boundary that the plug-in's audio entries expect.

#include <cstddef>
#include <memory>
#include <new>

namespace testing_support {

struct AlignedFree {
    void operator()(float* samples) const noexcept { ::operator delete (samples, std::align_val_t{64}); }
};
using AlignedSamples = std::unique_ptr<float[], AlignedFree>;

// `count` floats, each set to `value`, the storage rounded up to whole 64-byte lines.
inline AlignedSamples MakeAlignedSamples(std::size_t count, float value = 0.0f) {
    const std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
    AlignedSamples samples(static_cast<float*>(::operator new (bytes, std::align_val_t{64})));
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = value;
    return samples;
}

}  // namespace testing_support
