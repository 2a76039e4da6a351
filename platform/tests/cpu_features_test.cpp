/*
 * Checks how raw processor feature words are turned into feature flags, and that reading those
 * words from the running machine is consistent. The decoding test feeds hand-built words to the
 * decoder and compares the whole result, so a flag that is wrongly on fails as surely as one that
 * is missing. The machine test can assume no particular processor, so it checks only relations
 * between the words it reads.
 */
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::cpu_bits;
using platform::CpuFeatures;
using platform::CpuFeatureWords;

constexpr std::uint32_t kSseFamilyEdx = kLeaf1EdxMmx | kLeaf1EdxSse | kLeaf1EdxSse2;
constexpr std::uint32_t kSseFamilyEcx = kLeaf1EcxSse3 | kLeaf1EcxSsse3 | kLeaf1EcxSse41 | kLeaf1EcxSse42;

// The default highest leaf of 13 lets the leaf 7 word count; a case passes a smaller number to
// make that word unreachable.
CpuFeatureWords words(std::uint32_t ecx, std::uint32_t edx, std::uint32_t leaf7Ebx, std::uint64_t xcr0,
                      std::uint32_t maxLeaf = 13) {
    CpuFeatureWords w;
    w.maxLeaf = maxLeaf;
    w.leaf1Ecx = ecx;
    w.leaf1Edx = edx;
    w.leaf7Ebx = leaf7Ebx;
    w.xcr0 = xcr0;
    return w;
}

// Flags that are not listed keep their default values, so the expected sets rely on those being
// false.
CpuFeatures features(std::initializer_list<bool CpuFeatures::*> on) {
    CpuFeatures f;
    for (auto m : on) {
        f.*m = true;
    }
    return f;
}

TEST(CpuFeatures, DecodesWordsWithTheOsEnabledRegisterState) {
    const std::uint32_t allEcx = kSseFamilyEcx | kLeaf1EcxFma | kLeaf1EcxAvx | kLeaf1EcxOsxsave;
    const std::uint32_t all7 = kLeaf7EbxAvx2 | kLeaf7EbxAvx512f;
    // Braces after auto make this a std::initializer_list, whose backing array lives as long as
    // the variable, so the lambda below can use it by reference.
    const auto sseAll = {&CpuFeatures::mmx,   &CpuFeatures::sse,   &CpuFeatures::sse2, &CpuFeatures::sse3,
                         &CpuFeatures::ssse3, &CpuFeatures::sse41, &CpuFeatures::sse42};
    auto sseAnd = [&](std::initializer_list<bool CpuFeatures::*> more) {
        CpuFeatures f = features(sseAll);
        for (auto m : more) {
            f.*m = true;
        }
        return f;
    };
    struct Case {
        const char* name;
        CpuFeatureWords words;
        CpuFeatures expected;
    };
    // Several cases fill a word that must then be ignored. With a highest leaf of 6, for example,
    // the AVX2 and AVX-512 bits are set in the leaf 7 word but must not count, while avx and fma,
    // which come from leaf 1, stay on.
    const Case cases[] = {
        {"nothing", CpuFeatureWords{}, CpuFeatures{}},
        {"SSE2 only", words(0, kLeaf1EdxSse2, 0, 0), features({&CpuFeatures::sse2})},
        {"everything enabled", words(allEcx, kSseFamilyEdx, all7, kXcr0SseAvx | kXcr0Avx512 | 1),
         sseAnd({&CpuFeatures::avx, &CpuFeatures::fma, &CpuFeatures::avx2, &CpuFeatures::avx512f})},
        {"AVX-512 state not enabled", words(allEcx, kSseFamilyEdx, all7, kXcr0SseAvx | 1),
         sseAnd({&CpuFeatures::avx, &CpuFeatures::fma, &CpuFeatures::avx2})},
        {"AVX-512 state partly enabled", words(allEcx, kSseFamilyEdx, all7, kXcr0SseAvx | 0x60),
         sseAnd({&CpuFeatures::avx, &CpuFeatures::fma, &CpuFeatures::avx2})},
        {"YMM state not enabled", words(allEcx, kSseFamilyEdx, all7, 0x3 | kXcr0Avx512), sseAnd({})},
        {"no OSXSAVE, stale XCR0", words(allEcx & ~kLeaf1EcxOsxsave, kSseFamilyEdx, all7, 0xE7), sseAnd({})},
        {"leaf 7 beyond the highest leaf", words(allEcx, kSseFamilyEdx, all7, 0xE7, 6),
         sseAnd({&CpuFeatures::avx, &CpuFeatures::fma})},
        {"AVX2 without FMA",
         words(kSseFamilyEcx | kLeaf1EcxAvx | kLeaf1EcxOsxsave, kSseFamilyEdx, kLeaf7EbxAvx2, 0x7),
         sseAnd({&CpuFeatures::avx, &CpuFeatures::avx2})},
        {"every feature but SSE4.2", words(allEcx & ~kLeaf1EcxSse42, kSseFamilyEdx, kLeaf7EbxAvx2, 0x7),
         [&] {
             // The helpers can only switch flags on, so this case builds the full set and takes
             // one away.
             CpuFeatures f = sseAnd({&CpuFeatures::avx, &CpuFeatures::fma, &CpuFeatures::avx2});
             f.sse42 = false;
             return f;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::decodeCpuFeatures(c.words), c.expected);
    }
}

TEST(CpuFeatures, ReadsTheMachineConsistently) {
    const CpuFeatureWords w = platform::readCpuFeatureWords();
    EXPECT_EQ(platform::readCpuFeatureWords(), w);
#if defined(__x86_64__)
    // SSE2 belongs to the x86-64 baseline, and XCR0 is read exactly when the OS reports XSAVE.
    EXPECT_TRUE(platform::decodeCpuFeatures(w).sse2);
    EXPECT_EQ(w.xcr0 != 0, (w.leaf1Ecx & kLeaf1EcxOsxsave) != 0);
    // Some processors answer a leaf beyond their highest with another leaf's data, so the reader
    // has to leave this word zero instead of keeping the answer.
    if (w.maxLeaf < 7) {
        EXPECT_EQ(w.leaf7Ebx, 0u);
    }
#endif
}

}  // namespace
