/*
 * Checks how raw CPU feature words turn into the name of the highest SIMD level. The fixed-word
 * cases go through decodeCpuFeatures, simdFeatureWord and simdLevelName, so their results do not
 * depend on the machine running them. A second test hands level bits straight to simdLevelName to
 * pin its length handling. The last one asks about the real process, where only loose checks hold.
 */
#include "dsp/simd_level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace bits = platform::cpu_bits;

platform::CpuFeatureWords words(std::uint32_t edx, std::uint32_t ecx, std::uint32_t ebx7,
                                std::uint64_t xcr0) {
    platform::CpuFeatureWords w;
    w.maxLeaf = 7;
    w.leaf1Edx = edx;
    w.leaf1Ecx = ecx;
    w.leaf7Ebx = ebx7;
    w.xcr0 = xcr0;
    return w;
}

std::string levelOf(const platform::CpuFeatureWords& w) {
    const auto word = dsp::simdFeatureWord(platform::decodeCpuFeatures(w));
    char buf[16] = {};
    std::uint32_t len = sizeof buf;
    if (dsp::simdLevelName(word, buf, &len) != 0) {
        return "<none>";
    }
    return buf;
}

TEST(SimdLevel, HighestLevelFromFixedFeatureWords) {
    const std::uint32_t sseEdx = bits::kLeaf1EdxMmx | bits::kLeaf1EdxSse | bits::kLeaf1EdxSse2;
    const std::uint32_t sse42Ecx =
        bits::kLeaf1EcxSse3 | bits::kLeaf1EcxSsse3 | bits::kLeaf1EcxSse41 | bits::kLeaf1EcxSse42;
    const std::uint32_t avxEcx = sse42Ecx | bits::kLeaf1EcxOsxsave | bits::kLeaf1EcxAvx;
    struct Case {
        platform::CpuFeatureWords w;
        const char* name;
    };
    // Down the rows the top capability is taken away, so the expected name drops one level at a
    // time.
    const Case cases[] = {
        {words(sseEdx, avxEcx, bits::kLeaf7EbxAvx2, bits::kXcr0SseAvx), "AVX2"},
        {words(sseEdx, avxEcx, 0, bits::kXcr0SseAvx), "AVX"},
        {words(sseEdx, avxEcx, bits::kLeaf7EbxAvx2, 0), "SSE-4.2"},  // AVX not enabled by the system
        {words(sseEdx, sse42Ecx & ~bits::kLeaf1EcxSse42, 0, 0), "SSE-4.1"},
        {words(sseEdx, bits::kLeaf1EcxSse3 | bits::kLeaf1EcxSsse3, 0, 0), "SSSE-3"},
        {words(sseEdx, bits::kLeaf1EcxSse3, 0, 0), "SSE-3"},
        {words(sseEdx, 0, 0, 0), "SSE-2"},
        {words(bits::kLeaf1EdxMmx | bits::kLeaf1EdxSse, 0, 0, 0), "SSE"},
        {words(bits::kLeaf1EdxMmx, 0, 0, 0), "MMX"},
        {words(0, 0, 0, 0), "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levelOf(c.w), c.name);
    }
}

TEST(SimdLevel, BufferSizeProtocol) {
    struct Case {
        std::uint32_t word;
        // The name's length plus 2: "AVX" has 3 characters and needs 5.
        std::uint32_t needed;
    };
    const Case cases[] = {
        {dsp::simd_bits::kMmx, 5},   {dsp::simd_bits::kSse, 5},   {dsp::simd_bits::kAvx, 5},
        {dsp::simd_bits::kAvx2, 6},  {dsp::simd_bits::kSse2, 7},  {dsp::simd_bits::kSse3, 7},
        {dsp::simd_bits::kSsse3, 8}, {dsp::simd_bits::kSse41, 9}, {dsp::simd_bits::kSse42, 9},
    };
    for (const auto& c : cases) {
        // A null buffer makes the call a size query that succeeds and stores the needed length.
        std::uint32_t len = 0;
        ASSERT_EQ(dsp::simdLevelName(c.word, nullptr, &len), 0);
        EXPECT_EQ(len, c.needed) << c.word;

        char buf[16];
        std::memset(buf, 'x', sizeof buf);
        len = c.needed - 1;
        EXPECT_EQ(dsp::simdLevelName(c.word, buf, &len), -1);
        EXPECT_EQ(buf[0], 'x') << "nothing written";
        EXPECT_EQ(len, c.needed - 1);
        len = c.needed;
        EXPECT_EQ(dsp::simdLevelName(c.word, buf, &len), 0);
        EXPECT_EQ(len, c.needed) << "the length is not changed";
        EXPECT_EQ(std::strlen(buf) + 2, c.needed);
    }
    char buf[16];
    EXPECT_EQ(dsp::simdLevelName(dsp::simd_bits::kAvx2, buf, nullptr), -1);
    EXPECT_EQ(dsp::simdLevelName(0, nullptr, nullptr), -1);
    std::uint32_t five = 5;
    // AVX2 needs 6 bytes, so 5 must fail instead of falling back to "AVX", which would fit.
    EXPECT_EQ(dsp::simdLevelName(dsp::simd_bits::kAvx2 | dsp::simd_bits::kAvx, buf, &five), -1);
    EXPECT_EQ(dsp::simdLevelName(dsp::simd_bits::kAvx, buf, &five), 0);
    EXPECT_STREQ(buf, "AVX");
}

TEST(SimdLevel, ProcessLevelAnswersWithASixteenByteBuffer) {
    char buf[16] = {};
    std::uint32_t len = sizeof buf;
    const int rc = GetSimdLevelName(buf, &len);
    // A failure is accepted, as the host decides the level; the shortest name has 3 characters.
    if (rc == 0) {
        EXPECT_GT(std::strlen(buf), 2u);
    }
    EXPECT_EQ(GetSimdLevelName(buf, nullptr), -1);
}

}  // namespace
