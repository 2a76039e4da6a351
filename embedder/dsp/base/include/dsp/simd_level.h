#pragma once
// The name of the highest SIMD level the processor supports, for the
// worker's "SIMD level used: %s" message.

#include "platform/cpu_features.h"

#include <cstdint>

namespace dsp {

// Feature word bits, one per level.
namespace simd_bits {
inline constexpr std::uint32_t kMmx = 0x2;
inline constexpr std::uint32_t kSse = 0x4;
inline constexpr std::uint32_t kSse2 = 0x8;
inline constexpr std::uint32_t kSse3 = 0x10;
inline constexpr std::uint32_t kSsse3 = 0x20;
inline constexpr std::uint32_t kSse41 = 0x40;
inline constexpr std::uint32_t kSse42 = 0x80;
inline constexpr std::uint32_t kAvx = 0x100;   // AVX enabled by the operating system
inline constexpr std::uint32_t kAvx2 = 0x200;  // AVX2, AVX enabled by the operating system
}  // namespace simd_bits

// Pure: the feature word of the named features.
std::uint32_t simdFeatureWord(const platform::CpuFeatures& features) noexcept;

// Pure form of GetSimdLevelName over a given feature word.
int simdLevelName(std::uint32_t featureWord, char* buffer, std::uint32_t* length) noexcept;

}  // namespace dsp

// The processor's level name (feature word read once per process, 0 when the
// query fails). A null length: -1; no level: -1; a null buffer stores the size
// needed (name length + 2) in *length and answers 0; a smaller *length: -1 and
// nothing written; otherwise the name and its zero are copied and 0 returned
// (*length unchanged). [any thread]
int GetSimdLevelName(char* buffer, std::uint32_t* length) noexcept;
