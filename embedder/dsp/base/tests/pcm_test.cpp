#include "dsp/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using dsp::TriangularDither;

// The first dither values of a new object and its 1000th, evaluated apart
// from this code: the published 32-bit Mersenne twister seeded with 0 (state
// word i = 1812433253 (w(i-1) ^ (w(i-1) >> 30)) + i) in another
// implementation, two draws r1, r2 per value, u = (r1 + r2 2^32) / 2^64,
// then sqrt(u / 2) below 0.5 and 1 - sqrt((1 - u) / 2) above.
constexpr double kFirstDither[] = {0x1.18fcdba7e1172p-1, 0x1.7120c67240f5bp-1, 0x1.778c18e281a8ap-1,
                                   0x1.72811cc74e7e6p-1};
constexpr double kThousandthDither = 0x1.8c5961cb95a38p-1;

TEST(PcmDither, GoldenSequenceOfANewObject) {
    std::mt19937 published(0);
    EXPECT_EQ(published(), 2357136044u) << "state word 0 = 0, first draw regenerates the state";

    TriangularDither a;
    TriangularDither b;
    double mean = 0;
    int low = 0;
    for (int i = 0; i < 1000; ++i) {
        const double d = a.next();
        if (i < 4) {
            EXPECT_EQ(d, kFirstDither[i]) << i;
        }
        if (i == 999) {
            EXPECT_EQ(d, kThousandthDither);
        }
        EXPECT_EQ(b.next(), d) << "every new object gives the same sequence";
        EXPECT_GE(d, 0.0);
        EXPECT_LE(d, 1.0);
        mean += d;
        low += d < 0.25 ? 1 : 0;
    }
    EXPECT_NEAR(mean / 1000, 0.5, 0.02);
    // Triangular with its mode at 0.5: an eighth of the values lie below 0.25.
    EXPECT_NEAR(low / 1000.0, 0.125, 0.03);
}

TEST(PcmDither, BlocksGiveTheSequenceOfSingleValues) {
    // Pieces of uneven sizes cross the generator's 624-word state several times.
    TriangularDither single;
    TriangularDither blocks;
    std::vector<double> got;
    for (std::size_t n : {1u, 3u, 311u, 700u, 2u, 1249u, 5u}) {
        std::vector<double> piece(n);
        blocks.fill(piece.data(), n);
        got.insert(got.end(), piece.begin(), piece.end());
        got.push_back(blocks.next());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], single.next()) << i;
    }
}

TEST(PcmFromFloat, ABufferConvertsAsItsSamplesOneByOne) {
    // Whole buffers take the vector path, single samples the scalar one: the same bits either way,
    // also for values at and beyond full scale, tiny ones and the ones that are not numbers.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(-1.2f, 1.2f);
    std::vector<float> in(3001);
    for (float& v : in) {
        v = level(random);
    }
    const float special[] = {1.0f,
                             -1.0f,
                             0.0f,
                             -0.0f,
                             std::nanf(""),
                             1e30f,
                             -1e30f,
                             0x1p-40f,
                             -0x1p-40f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             0.99999994f,
                             -0.99999994f,
                             32767.5f / 32768,
                             -32768.5f / 32768};
    for (std::size_t i = 0; i < std::size(special); ++i) {
        in[7 * i + 1] = special[i];
    }
    for (int bytes : {2, 4}) {
        TriangularDither whole;
        TriangularDither single;
        std::vector<std::int32_t> a(in.size());
        std::vector<std::int32_t> b(in.size());
        ASSERT_EQ(dsp::convertFloat2Buf(in.data(), int(in.size()), a.data(), bytes, whole, false), 0);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(
                dsp::convertFloat2Buf(&in[i], 1, reinterpret_cast<char*>(b.data()) + i * std::size_t(bytes),
                                      bytes, single, false),
                0);
        }
        ASSERT_EQ(std::memcmp(a.data(), b.data(), in.size() * std::size_t(bytes)), 0) << bytes << " bytes";
    }
}

TEST(PcmToFloat, ContainersScalesAndTheExactFlag) {
    const std::int16_t s16[] = {-32768, -1, 0, 16384, 32767};
    std::vector<float> out(5, 9.0f);
    ASSERT_EQ(dsp::convertBuf2Float(s16, 5, out.data(), 2, 1, 1, 32768.0, 0), 0);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -1.0f / 32768);
    EXPECT_EQ(out[3], 0.5f);
    ASSERT_EQ(dsp::convertBuf2Float(s16, 5, out.data(), 2, 1, 1, 32768.0, 1), 0);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[4], 32767.0f * (1.0f / 32768.0f));
    ASSERT_EQ(dsp::convertBuf2Float(s16, 5, out.data(), 2, 1, 1, 10000.0, 1), 0);
    EXPECT_EQ(out[3], 16384.0f * (1.0f / 10000.0f)) << "exact flag uses the given scale";

    const std::int32_t s32[] = {-2147483647 - 1, 0, 0x40000000, 0x7FFFFF00};
    std::vector<float> out32(4, 9.0f);
    ASSERT_EQ(dsp::convertBuf2Float(s32, 2, out32.data(), 4, 2, 1, 2147483648.0, 0), 0);
    EXPECT_EQ(out32[0], -1.0f);
    EXPECT_EQ(out32[2], 0.5f);
    ASSERT_EQ(dsp::convertBuf2Float(s32, 4, out32.data(), 4, 1, 1, 2147483648.0, 1), 0);
    EXPECT_EQ(out32[0], -1.0f);
    EXPECT_EQ(out32[3], static_cast<float>(0x7FFFFF00) / 2147483648.0f);
}

TEST(PcmToFloat, GroupsAreAveraged) {
    const std::int16_t pairs[] = {100, 300, -32768, -32768, 1, 2};
    float mono[3];
    // Mono pairs without the exact flag go through the vector path.
    ASSERT_EQ(dsp::convertBuf2Float(pairs, 3, mono, 2, 1, 2, 32768.0, 0), 0);
    EXPECT_EQ(mono[0], 200.0f / 32768);
    EXPECT_EQ(mono[1], -1.0f);
    EXPECT_EQ(mono[2], 1.5f / 32768);
    // Stereo and groups of three use the mean rule.
    float stereo[2];
    const std::int32_t s32[] = {10, 20, 30, 40};
    ASSERT_EQ(dsp::convertBuf2Float(s32, 1, stereo, 4, 2, 2, 2.0, 0), 0);
    EXPECT_EQ(stereo[0], 15.0f / 2.0f);
    EXPECT_EQ(stereo[1], 35.0f / 2.0f);
    const std::int16_t triples[] = {3, 6, 9, -3, -3, -3};
    float tri[2];
    ASSERT_EQ(dsp::convertBuf2Float(triples, 2, tri, 2, 1, 3, 1.0, 1), 0);
    EXPECT_EQ(tri[0], 6.0f);
    EXPECT_EQ(tri[1], -3.0f);
}

TEST(PcmFromFloat, BypassRoundsHalvesAwayFromZeroAndDrawsNothing) {
    struct Case {
        float in;
        std::int16_t want16;
    };
    const Case cases[] = {
        {0.5f / 32768, 1}, {-0.5f / 32768, -1}, {1.0f, 32767},
        {-1.0f, -32768},   {0.25f / 32768, 0},  {2.0f, 32767},
    };
    TriangularDither dither;
    for (const auto& c : cases) {
        std::int16_t out = 0;
        ASSERT_EQ(dsp::convertFloat2Buf(&c.in, 1, &out, 2, dither, true), 0);
        EXPECT_EQ(out, c.want16) << c.in;
    }
    const float f32[] = {1.0f, -1.0f, std::ldexp(0.5f, -31)};
    std::int32_t out32[3];
    ASSERT_EQ(dsp::convertFloat2Buf(f32, 3, out32, 4, dither, true), 0);
    EXPECT_EQ(out32[0], 2147483647);
    EXPECT_EQ(out32[1], -2147483647 - 1);
    EXPECT_EQ(out32[2], 1);
    // Nothing was drawn: switching bypass off continues the fresh sequence.
    EXPECT_EQ(dither.next(), kFirstDither[0]);
}

TEST(PcmFromFloat, DitheredConversionFloorsTheDitheredValueAndClamps) {
    // Samples a fraction of a 16-bit step off the grid: floor(x + d) goes up
    // or down with the dither values above (0.549, 0.721, 0.733, 0.724, then
    // 0.566, 0.438, 0.386, 0.168). Outputs evaluated apart like the dither.
    const float in[] = {1.0f,           -1.0f,         0.0f,          0.25f,
                        100.4f / 32768, -7.3f / 32768, 0.62f / 32768, -0.9f / 32768};
    const std::int16_t want16[] = {32767, -32768, 0, 8192, 100, -7, 1, -1};
    const std::int32_t want32[] = {2147483647, -2147483647 - 1, 0,     536870912,
                                   6579815,    -478413,         40632, -58983};
    TriangularDither dither16;
    std::int16_t out16[8];
    ASSERT_EQ(dsp::convertFloat2Buf(in, 8, out16, 2, dither16, false), 0);
    TriangularDither dither32;
    std::int32_t out32[8];
    ASSERT_EQ(dsp::convertFloat2Buf(in, 8, out32, 4, dither32, false), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out16[i], want16[i]) << i;
        EXPECT_EQ(out32[i], want32[i]) << i;
    }

    // 0.0 stays 0 in a 2-byte container: the dither adds less than one step.
    TriangularDither dither;
    std::vector<float> zeros(2000, 0.0f);
    std::vector<std::int16_t> z(2000);
    dsp::convertFloat2Buf(zeros.data(), 2000, z.data(), 2, dither, false);
    for (auto v : z) {
        EXPECT_EQ(v, 0);
    }
    // Half a step rounds up or down with equal chance: mean 0.5 step.
    std::vector<float> half(4000, 0.5f / 32768);
    std::vector<std::int16_t> h(4000);
    dsp::convertFloat2Buf(half.data(), 4000, h.data(), 2, dither, false);
    double mean = 0;
    for (auto v : h) {
        EXPECT_TRUE(v == 0 || v == 1) << v;
        mean += v;
    }
    EXPECT_NEAR(mean / 4000, 0.5, 0.05);
}

TEST(PcmErrors, UnsupportedContainersAndEmptyBuffers) {
    for (int bytes : {0, 1, 3, 8}) {
        const std::int32_t src[2] = {1, 2};
        float dst[2] = {7.0f, 7.0f};
        EXPECT_EQ(dsp::convertBuf2Float(src, 1, dst, bytes, 2, 1, 1.0, 0), 1) << bytes;
        EXPECT_EQ(dst[0], 7.0f);
        std::int32_t out[2] = {7, 7};
        TriangularDither dither;
        EXPECT_EQ(dsp::convertFloat2Buf(dst, 2, out, bytes, dither, false), 1) << bytes;
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(dither.next(), kFirstDither[0]) << "a refused call draws nothing";
    }
    float dst = 7.0f;
    const std::int16_t src = 5;
    EXPECT_EQ(dsp::convertBuf2Float(&src, 0, &dst, 2, 1, 1, 1.0, 0), 0);
    EXPECT_EQ(dst, 7.0f);
    std::int16_t out = 7;
    TriangularDither dither;
    EXPECT_EQ(dsp::convertFloat2Buf(&dst, 0, &out, 2, dither, false), 0);
    EXPECT_EQ(out, 7);
    const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    std::int32_t o[3];
    EXPECT_EQ(dsp::convertFloat2Buf(bad, 3, o, 4, dither, false), 0);
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 2147483647);
    EXPECT_EQ(o[2], -2147483647 - 1);
}

}  // namespace
