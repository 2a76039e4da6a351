/*
 * Checks the whitening stage at three levels: how band edges in Hz become bins, how one spectrum
 * is flattened in place, and how a whole signal passes through the windowed overlap-add. The
 * inputs come from seeded generators, so every run sees the same values. The last test closes the
 * loop by transforming the time-domain output back and looking at its spectrum, which covers the
 * framing and the spectrum step together.
 */
#include "dsp/whitening.h"

#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using dsp::DecPCT;
using dsp::vec::cfloat;

BandParams band(float low, float high) {
    BandParams b;
    b.bandLow = low;
    b.bandHigh = high;
    return b;
}

// The same seed gives the same signal on every run with a given standard library; the tolerances
// below don't depend on the exact samples.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> x(n);
    for (auto& v : x) {
        v = d(gen);
    }
    return x;
}

TEST(Whitening, BandBinsAndRefusedBlockLength) {
    AnalysisSettings settings;
    DecPCT w(settings, band(1969.0f, 5015.0f));
    // Bins are 48000 / 1024 = 46.875 Hz wide: 1969 / 46.875 is just above 42 and 5015 / 46.875
    // just below 107. The high bin is exclusive, so 106 is the last one whitened.
    EXPECT_EQ(w.lowBin(), 42);
    EXPECT_EQ(w.highBin(), 107);
    EXPECT_EQ(w.mode(), 0);
    DecPCT top(settings, band(300.0f, 30000.0f));
    EXPECT_EQ(top.highBin(), 513) << "capped at the bin count";

    BandParams bad = band(1969.0f, 5015.0f);
    bad.blockLength = 0;
    try {
        DecPCT d(settings, bad);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Length must be > 1");
    }
}

TEST(Whitening, SpectrumStepGivesUnitMagnitudesInTheBandOnly) {
    AnalysisSettings settings;
    DecPCT w(settings, band(1969.0f, 5015.0f));
    std::vector<cfloat> x(513);
    std::mt19937 gen(1);
    std::normal_distribution<float> d(0.0f, 5.0f);
    for (auto& v : x) {
        v = {d(gen), d(gen)};
    }
    // A zero bin inside the band has no phase to keep; it must stay zero, not become the NaN of a
    // division by its own magnitude.
    x[60] = {0.0f, 0.0f};
    const auto before = x;
    w.whitenSpectrum(x.data(), 513);
    for (int k = 0; k < 513; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        if (k >= 42 && k < 107 && k != 60) {
            EXPECT_NEAR(std::abs(x[ku]), 1.0f, 1e-6f) << k;
            EXPECT_NEAR(std::arg(x[ku]), std::arg(before[ku]), 1e-5f) << "phase kept at " << k;
        } else {
            EXPECT_EQ(x[ku], cfloat(0.0f, 0.0f)) << k;
        }
    }

    AnalysisSettings tilted;
    tilted.whiteningMode1 = 1;
    DecPCT t(tilted, band(1969.0f, 5015.0f));
    EXPECT_EQ(t.mode(), 1);
    // Each input bin has magnitude 5, so the expected k / 513 shows that the level is replaced by
    // the tilt, not scaled by it: bin 42 ends near 0.082.
    std::vector<cfloat> y(513, cfloat(3.0f, 4.0f));
    t.whitenSpectrum(y.data(), 513);
    for (int k = 42; k < 107; ++k) {
        EXPECT_NEAR(std::abs(y[static_cast<std::size_t>(k)]), static_cast<float>(k) / 513.0f, 1e-6f) << k;
    }
    EXPECT_EQ(y[41], cfloat(0.0f, 0.0f));
}

TEST(Whitening, LengthsOfTheOverlapAdd) {
    struct Case {
        int total;
        std::size_t outLength;
    };
    // The output length is the total rounded down to a multiple of 512: 1600 holds three such
    // hops, giving 1536.
    const Case cases[] = {{16384, 16384}, {4096, 4096}, {1024, 1024}, {1600, 1536}, {600, 512}};
    AnalysisSettings settings;
    DecPCT w(settings, band(1969.0f, 5015.0f));
    for (const auto& c : cases) {
        const auto x = noise(static_cast<std::size_t>(c.total), 2);
        // Starts with three stale values, so the size check also proves that whiten resizes the
        // caller's vector.
        std::vector<float> out(3, 9.0f);
        w.whiten(x, out, 1024, c.total);
        EXPECT_EQ(out.size(), c.outLength) << c.total;
    }
}

TEST(Whitening, EachFrameIsFlatInTheBandAndEmptyOutside) {
    AnalysisSettings settings;
    DecPCT w(settings, band(1969.0f, 5015.0f));
    // One frame (T = 1024): the output is w x the resynthesised flat frame,
    // so undoing the synthesis window shows the whitened spectrum itself.
    const auto x = noise(1024, 3);
    std::vector<float> out;
    w.whiten(x, out, 1024, 1024);
    ASSERT_EQ(out.size(), 1024u);
    dsp::WindowedFftFrame frame(1);
    std::vector<float> y(1024);
    for (std::size_t i = 0; i < 1024; ++i) {
        y[i] = out[i] / frame.window()[i];
    }
    dsp::Fft fft(1024);
    std::vector<float> spec(1026);
    fft.forward(y.data(), spec.data());
    const cfloat* s = dsp::vec::asComplex(spec.data());
    for (int k = 0; k < 513; ++k) {
        const float mag = std::abs(s[k]);
        if (k >= 42 && k < 107) {
            EXPECT_NEAR(mag, 1.0f, 1e-3f) << k;
        } else {
            EXPECT_NEAR(mag, 0.0f, 1e-3f) << k;
        }
    }

    // Over a long signal the overlap-add keeps the energy inside the band.
    const auto longX = noise(16384, 4);
    w.whiten(longX, out, 1024, 16384);
    // Reads a block 4096 samples in, where neighbouring frames overlap, away from the start of the
    // signal.
    fft.forward(out.data() + 4096, spec.data());
    double in = 0;
    double outside = 0;
    for (int k = 0; k < 513; ++k) {
        // This block is cut out without a window, so band energy leaks into nearby bins; two extra
        // bins on each side count as inside.
        const double p = std::norm(s[k]);
        (k >= 40 && k < 109 ? in : outside) += p;
    }
    EXPECT_LT(outside, 0.01 * in);
}

}  // namespace
