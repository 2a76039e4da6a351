#pragma once

#include <cstdint>

namespace platform {

// The processor's raw feature words: CPUID leaf 1 and leaf 7 (sub-leaf 0) registers and the
// register state the operating system has enabled (XCR0, read with XGETBV). A plain struct so that
// tests compute features from fixed words, never from the machine they run on.
struct CpuFeatureWords {
    std::uint32_t maxLeaf = 0;  // CPUID leaf 0 EAX: the highest standard leaf
    std::uint32_t leaf1Ecx = 0;
    std::uint32_t leaf1Edx = 0;
    std::uint32_t leaf7Ebx = 0;  // zero when maxLeaf < 7
    std::uint32_t leaf7Ecx = 0;
    std::uint32_t leaf7Edx = 0;
    std::uint64_t xcr0 = 0;  // zero when the OS has not enabled XSAVE (leaf 1 ECX bit 27 clear)

    friend bool operator==(const CpuFeatureWords&, const CpuFeatureWords&) = default;
};

// Reads the words of the processor running the caller. All zero on a processor without CPUID.
CpuFeatureWords readCpuFeatureWords() noexcept;

// Bit positions in the words.
namespace cpu_bits {
inline constexpr std::uint32_t kLeaf1EdxMmx = 1u << 23;
inline constexpr std::uint32_t kLeaf1EdxSse = 1u << 25;
inline constexpr std::uint32_t kLeaf1EdxSse2 = 1u << 26;
inline constexpr std::uint32_t kLeaf1EcxSse3 = 1u << 0;
inline constexpr std::uint32_t kLeaf1EcxSsse3 = 1u << 9;
inline constexpr std::uint32_t kLeaf1EcxFma = 1u << 12;
inline constexpr std::uint32_t kLeaf1EcxSse41 = 1u << 19;
inline constexpr std::uint32_t kLeaf1EcxSse42 = 1u << 20;
inline constexpr std::uint32_t kLeaf1EcxOsxsave = 1u << 27;
inline constexpr std::uint32_t kLeaf1EcxAvx = 1u << 28;
inline constexpr std::uint32_t kLeaf7EbxAvx2 = 1u << 5;
inline constexpr std::uint32_t kLeaf7EbxAvx512f = 1u << 16;
inline constexpr std::uint64_t kXcr0SseAvx = 0x6;   // XMM and YMM state
inline constexpr std::uint64_t kXcr0Avx512 = 0xE0;  // opmask, ZMM_Hi256, Hi16_ZMM state
}  // namespace cpu_bits

// Named features. AVX, FMA and AVX2 count only when the OS has enabled the AVX register state
// (OSXSAVE and XCR0 bits 1-2); AVX-512F only when it has also enabled the AVX-512 state (XCR0 bits 5-7).
struct CpuFeatures {
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool avx = false;
    bool fma = false;
    bool avx2 = false;
    bool avx512f = false;

    friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// Pure: the named features that the words describe.
CpuFeatures decodeCpuFeatures(const CpuFeatureWords& words) noexcept;

}  // namespace platform
