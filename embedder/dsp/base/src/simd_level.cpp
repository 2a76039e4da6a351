/*
 * Turns decoded CPU feature flags into one word of bits and names the highest SIMD level set in
 * it. The exported call computes the word once per process and passes it to the naming function,
 * which serves both the size query and the copy.
 */
#include "dsp/simd_level.h"

#include <cstring>

namespace dsp {

std::uint32_t simdFeatureWord(const platform::CpuFeatures& features) noexcept {
    std::uint32_t w = 0;
    w |= features.mmx ? simd_bits::kMmx : 0u;
    w |= features.sse ? simd_bits::kSse : 0u;
    w |= features.sse2 ? simd_bits::kSse2 : 0u;
    w |= features.sse3 ? simd_bits::kSse3 : 0u;
    w |= features.ssse3 ? simd_bits::kSsse3 : 0u;
    w |= features.sse41 ? simd_bits::kSse41 : 0u;
    w |= features.sse42 ? simd_bits::kSse42 : 0u;
    // The decoded AVX flags already require the operating system's AVX state.
    w |= features.avx ? simd_bits::kAvx : 0u;
    // AVX2 counts only together with AVX, so it inherits the operating system check behind that
    // flag.
    w |= (features.avx2 && features.avx) ? simd_bits::kAvx2 : 0u;
    return w;
}

int simdLevelName(std::uint32_t featureWord, char* buffer, std::uint32_t* length) noexcept {
    if (length == nullptr) {
        return -1;
    }
    struct Level {
        std::uint32_t bit;
        const char* name;
    };
    // Ordered from highest to lowest, because the search stops at the first bit present: a word
    // with the SSE2, SSE and MMX bits yields "SSE-2".
    static constexpr Level kLevels[] = {
        {simd_bits::kAvx2, "AVX2"},     {simd_bits::kAvx, "AVX"},      {simd_bits::kSse42, "SSE-4.2"},
        {simd_bits::kSse41, "SSE-4.1"}, {simd_bits::kSsse3, "SSSE-3"}, {simd_bits::kSse3, "SSE-3"},
        {simd_bits::kSse2, "SSE-2"},    {simd_bits::kSse, "SSE"},      {simd_bits::kMmx, "MMX"},
    };
    const char* name = nullptr;
    for (const auto& level : kLevels) {
        if ((featureWord & level.bit) != 0) {
            name = level.name;
            break;
        }
    }
    if (name == nullptr) {
        return -1;
    }
    const auto needed = static_cast<std::uint32_t>(std::strlen(name) + 2);
    // A null buffer is a size query: the incoming *length is ignored and replaced, with 6 for
    // "AVX2".
    if (buffer == nullptr) {
        *length = needed;
        return 0;
    }
    if (*length < needed) {
        return -1;
    }
    std::memcpy(buffer, name, std::strlen(name) + 1);
    return 0;
}

}  // namespace dsp

int GetSimdLevelName(char* buffer, std::uint32_t* length) noexcept {
    // The function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::uint32_t word =
        dsp::simdFeatureWord(platform::decodeCpuFeatures(platform::readCpuFeatureWords()));
    return dsp::simdLevelName(word, buffer, length);
}
