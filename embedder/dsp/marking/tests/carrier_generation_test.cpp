/*
 * Checks the carrier tables by computing the expected values a second time from the same seeds.
 * Noise segments are tested for flat spectra and for the number of random draws they use, and
 * CarrierPattern for its errors, bin counts and repeatability. The two detection tests rebuild the
 * sample sequences by hand, cut them into frames with frameBins and compare bin by bin, so they
 * depend on the order of seeding and on how each sequence is extended past its end.
 */
#include "dsp/carrier_generation.h"

#include "dsp/fft.h"
#include "dsp/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace dsp;
using AudioMathTools::EcuyerRandom;

namespace {

BandParams band(std::int32_t length, float high = 10000.0f) {
    BandParams b;
    b.bandLow = 1000.0f;
    b.bandHigh = high;
    b.blockLength = length;
    return b;
}

// Returns the exception's text so that tests can tell one refusal from another; exceptions that
// are not a logic_error pass through and fail the test.
std::string logicErrorOf(auto&& f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "no error";
}

// Seeds and builds a pattern the same way for each test. Blocks per carrier is 2 x length / 1024,
// one block per 512 samples, so 4096 gives 8.
struct Built {
    CarrierPattern pattern;
    Built(const BandParams& b, std::int32_t key, std::int32_t count, std::int32_t rateFlag,
          std::int32_t special) {
        EcuyerRandom g;
        g.SeedFromKey(key, count, false);
        pattern.Build(b, std::min(b.blockLength, 2048), count, 48000.0, g, 2 * b.blockLength / 1024, rateFlag,
                      special);
    }
};

// Loops over the shape of a only, so b must have at least as many carriers and blocks. Comparison
// is exact, with no tolerance.
bool sameTables(const CarrierPattern& a, const CarrierPattern& b) {
    for (std::int32_t k = 0; k < a.carrierCount(); ++k) {
        for (std::int32_t i = 0; i < a.blocksPerCarrier(); ++i) {
            const auto ma = a.Marking(k, i), mb = b.Marking(k, i);
            const auto da = a.Detection(k, i), db = b.Detection(k, i);
            if (!std::equal(ma.begin(), ma.end(), mb.begin(), mb.end()) ||
                !std::equal(da.begin(), da.end(), db.begin(), db.end())) {
                return false;
            }
        }
    }
    return true;
}

// The first `bins` bins of the windowed 1024-sample frame of x starting at `start`.
std::vector<vec::cfloat> frameBins(const std::vector<float>& x, std::size_t start, std::int32_t bins) {
    WindowedFftFrame frame(1);
    // 1026 floats hold the 513 complex bins of a 1024-sample frame, so bins may be at most 513.
    std::vector<float> spectrum(1026);
    frame.forward(x.data() + start, spectrum.data());
    const auto* c = vec::asComplex(spectrum.data());
    return {c, c + bins};
}

}  // namespace

TEST(RandomPhaseNoise, EverySegmentHasAFlatSpectrumWithoutDcAndNyquist) {
    struct Case {
        std::int32_t length, segment;
    };
    // The first case has eight segments in one call, the second a single segment as long as the
    // whole output.
    for (const Case c : {Case{16384, 2048}, Case{1024, 1024}}) {
        EcuyerRandom g;
        g.Seed(5);
        std::vector<float> out(static_cast<std::size_t>(c.length));
        RandomPhaseNoise(c.length, c.segment, g, out.data());
        Fft fft(c.segment);
        std::vector<float> spectrum(static_cast<std::size_t>(c.segment + 2));
        for (std::int32_t s = 0; s < c.length / c.segment; ++s) {
            fft.forward(out.data() + static_cast<std::ptrdiff_t>(s) * c.segment, spectrum.data());
            const auto* x = vec::asComplex(spectrum.data());
            EXPECT_NEAR(std::abs(x[0]), 0.0f, 1e-4f) << c.segment;
            EXPECT_NEAR(std::abs(x[c.segment / 2]), 0.0f, 1e-4f) << c.segment;
            for (std::int32_t j = 1; j < c.segment / 2; ++j) {
                ASSERT_NEAR(std::abs(x[j]), 1.0f, 1e-3f) << "segment " << s << " bin " << j;
            }
        }
        // The generator moved on by exactly segment / 2 - 1 draws per segment.
        EcuyerRandom ref;
        ref.Seed(5);
        // For the first case this is 8 x 1023 = 8184 draws, one for each bin between DC and
        // Nyquist.
        for (std::int32_t n = 0; n < c.length / c.segment * (c.segment / 2 - 1); ++n) {
            ref.Next();
        }
        // Both generators started from seed 5, so equal next values show that they stand at the
        // same place in the sequence. Carriers made one after another from one generator would
        // change if the number of draws did.
        EXPECT_EQ(g.Next(), ref.Next()) << c.length;
    }
}

TEST(CarrierGeneration, RefusesLengthsItCannotCut) {
    EcuyerRandom g;
    std::vector<float> out(3000);
    // 3000 is not a multiple of 2048. The messages are compared word for word, so rewording one in
    // the library breaks this test.
    EXPECT_EQ(logicErrorOf([&] { RandomPhaseNoise(3000, 2048, g, out.data()); }),
              "block length has be integer multiple of fft length");
    CarrierPattern p;
    EXPECT_EQ(logicErrorOf([&] { p.Build(band(0), 2048, 2, 48000.0, g, 0, 1, 1); }), "Length must be > 1");
    EXPECT_EQ(logicErrorOf([&] { p.Build(band(3000), 2048, 2, 48000.0, g, 5, 1, 1); }),
              "block length has be integer multiple of fft length");
}

TEST(CarrierGeneration, BinCountIsTheBinAboveTheHighEdgeCappedAt513) {
    // 10000 / 48000 x 1024 is 213.33, and adding 0.5 before truncation leaves 213. The next case
    // shows the rounding: 106.99 becomes 107.
    EXPECT_EQ(CarrierPattern::BinCount(10000.0f, 48000.0f), 213);
    EXPECT_EQ(CarrierPattern::BinCount(5015.0f, 48000.0f), 107);
    EXPECT_EQ(CarrierPattern::BinCount(24000.0f, 48000.0f), 512);  // 512.5 truncated
    // This would be 514 without the cap.
    EXPECT_EQ(CarrierPattern::BinCount(24100.0f, 48000.0f), 513);
    EXPECT_EQ(CarrierPattern::BinCount(30000.0f, 48000.0f), 513);
}

TEST(CarrierGeneration, SameKeyGivesBitIdenticalTablesAndAnotherKeyOthers) {
    for (std::int32_t rate : {1, 2}) {
        // Keys 1234 and 1235 are neighbours, so a change of one in the key must already alter the
        // tables.
        Built a(band(4096), 1234, 3, rate, 2), b(band(4096), 1234, 3, rate, 2),
            c(band(4096), 1235, 3, rate, 2);
        // Guards against empty tables, which would make the comparisons below pass or fail for the
        // wrong reason.
        ASSERT_EQ(a.pattern.blocksPerCarrier(), 8);
        ASSERT_EQ(a.pattern.Marking(0, 0).size(), 213u);
        EXPECT_TRUE(sameTables(a.pattern, b.pattern)) << rate;
        EXPECT_FALSE(sameTables(a.pattern, c.pattern)) << rate;
    }
}

TEST(CarrierGeneration, SingleRateDetectionCarriersAreTheMixedSequencesFrameByFrame) {
    const BandParams b = band(2048);
    const std::int32_t key = 77, special = 1;
    Built built(b, key, 3, 1, special);
    EcuyerRandom g;
    g.SeedFromKey(key, 3, false);
    // Carrier k is seeded with this base plus k and the common sequence with the base plus
    // special. For k = 1 both therefore start from the same seed.
    const std::int32_t s0 = g.baseSeed;
    std::vector<float> common(2048 + 512, 0.0f);
    g.Seed(s0 + special);
    RandomPhaseNoise(2048, 2048, g, common.data());
    // Repeats the first 512 samples after the end, since the frame of the last block runs that far
    // past the 2048 samples.
    std::copy_n(common.begin(), 512, common.begin() + 2048);
    // Dividing by the root of two keeps the power of a sum of two independent sequences at that of
    // one.
    const float norm = static_cast<float>(1.0 / std::sqrt(2.0));
    for (std::int32_t k = 0; k < 3; ++k) {
        std::vector<float> own(2048 + 512, 0.0f);
        g.Seed(s0 + k);
        RandomPhaseNoise(2048, 2048, g, own.data());
        // Only the special carrier's own part wraps round. For the others the extension stays
        // zero, so the common sequence alone fills it after mixing.
        if (k == special) {
            std::copy_n(own.begin(), 512, own.begin() + 2048);
        }
        for (std::size_t n = 0; n < own.size(); ++n) {
            own[n] = (common[n] + own[n]) * norm;
        }
        // The last frame (block 3, samples 1536 to 2559) reaches into the extension.
        for (std::int32_t i = 0; i < 4; ++i) {
            const auto expected = frameBins(own, static_cast<std::size_t>(i) * 512, 213);
            const auto got = built.pattern.Detection(k, i);
            for (std::size_t j = 0; j < expected.size(); ++j) {
                // Exact equality holds only while the library does the same float operations in
                // the same order, so regrouping the mix there can fail this test.
                ASSERT_EQ(got[j], expected[j]) << "carrier " << k << " block " << i << " bin " << j;
            }
        }
    }
}

TEST(CarrierGeneration, DualRateSpecialCarrierWrapsAndTheOthersEndInSilence) {
    const BandParams b = band(2048);
    const std::int32_t key = 9, special = 2;
    Built built(b, key, 3, 2, special);
    EcuyerRandom g;
    g.SeedFromKey(key, 3, false);
    for (std::int32_t k = 0; k < 3; ++k) {
        // At this rate there is no common sequence in the expected values, so the zeros past
        // sample 2048 remain silence for carriers other than the special one.
        std::vector<float> v(2048 + 512, 0.0f);
        g.Seed(g.baseSeed + k);
        RandomPhaseNoise(2048, 2048, g, v.data());
        if (k == special) {
            std::copy_n(v.begin(), 512, v.begin() + 2048);
        }
        // Block 3 is the frame from 1536 to 2559, the only one that reaches the extension and so
        // shows the difference.
        const auto expected = frameBins(v, 3 * 512, 213);
        const auto got = built.pattern.Detection(k, 3);
        for (std::size_t j = 0; j < expected.size(); ++j) {
            ASSERT_EQ(got[j], expected[j]) << "carrier " << k << " bin " << j;
        }
    }
    // Whitened marking carriers keep no energy outside the band.
    const auto m = built.pattern.Marking(0, 1);
    float outside = 0.0f, inside = 0.0f;
    for (std::size_t j = 0; j < m.size(); ++j) {
        (j < 21 ? outside : inside) += std::norm(m[j]);
    }
    EXPECT_LT(outside, 0.05f * inside);
}
