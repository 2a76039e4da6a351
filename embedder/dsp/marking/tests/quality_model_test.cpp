/*
 * Checks a psychoacoustic model that turns a 513-bin spectrum into an amplitude threshold per bin
 * and a limit on the phase change per bin. Set-up derives bins and constants from band, quality
 * and type; each calcSpec call then updates power followers and transient flags that carry over to
 * the next block, so the results depend on the order of the calls. Many tests therefore run
 * several steady blocks before they measure. They read and sometimes overwrite the model's fields
 * directly, and the periodicity gain is also compared bit for bit with a simple reference version.
 */
#include "dsp/frame.h"
#include "dsp/quality_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <vector>

namespace {

using dsp::PctPsycho;
using dsp::vec::cfloat;

// With bins 46.875 Hz apart, the band of 300 to 10000 Hz covers bins 6 to 212; the upper bin 213
// is exclusive.
PctPsycho makeModel(float quality = 6.0f, int type = 0, bool fill = false) {
    return PctPsycho(1024, 48000.0f, 300.0f, 10000.0f, fill, quality, type);
}

// Spectrum of a windowed frame of white noise with the given amplitude.
std::vector<cfloat> noiseSpectrum(float amplitude, unsigned seed) {
    // The seed fixes the noise shape, so two calls with the same seed differ only by the amplitude
    // factor, the same in every bin apart from rounding.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(1024);
    for (auto& v : x) {
        v = d(gen);
    }
    dsp::WindowedFftFrame frame(1);
    std::vector<cfloat> spec(513);
    // The 513 complex bins are passed as 1026 floats, real and imaginary parts in turn, a layout
    // the standard guarantees for std::complex.
    frame.forward(x.data(), reinterpret_cast<float*>(spec.data()));
    return spec;
}

// Equal magnitudes with random phases: no tonal peaks, no holes.
std::vector<cfloat> flatSpectrum(float magnitude, unsigned seed) {
    std::vector<cfloat> spec(513);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> phase(-3.14159f, 3.14159f);
    for (auto& c : spec) {
        c = std::polar(magnitude, phase(gen));
    }
    return spec;
}

TEST(QualityModelSetUp, DerivedNumbersAtTheSystemRate) {
    for (int type : {0, 1, 2}) {
        const auto m = makeModel(6.0f, type);
        EXPECT_EQ(m.bandBins, 321);
        ASSERT_EQ(m.bandWidths.size(), 39u);
        // The widths add up to one less than the 321 modelled bins, so bin 320 belongs to no band.
        EXPECT_EQ(std::accumulate(m.bandWidths.begin(), m.bandWidths.end(), 0), 320);
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(m.bandWidths[static_cast<std::size_t>(j)], 1) << j;
        }
        EXPECT_GT(m.bandWidths[9], 1);
        EXPECT_EQ(m.bandWidths.back(), 28);
        // These are 1, 2, 4, 6, 8 and 10 kHz as rounded bins: 2000 / 46.875 = 42.67 gives 43, for
        // example. The periodicity bins below are the ones for 2, 6 and 10 kHz.
        const int regions[6] = {21, 43, 85, 128, 171, 213};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(m.regionBins[i], regions[i]);
        }
        EXPECT_EQ(m.periodicityBins[0], 43);
        EXPECT_EQ(m.periodicityBins[1], 128);
        EXPECT_EQ(m.periodicityBins[2], 213);
        EXPECT_EQ(m.maxLag, 9);
        EXPECT_EQ(m.peakSpan, 2);
        EXPECT_EQ(m.lowBin, 6);
        EXPECT_EQ(m.highBin, 213);
        EXPECT_FLOAT_EQ(m.floorPower, 2.62144e-6f);
        EXPECT_EQ(m.threshold.size(), 321u);
        EXPECT_EQ(m.phaseLimit.size(), 513u);
        EXPECT_EQ(m.smoothPower, std::vector<float>(321, m.floorPower));
        EXPECT_EQ(m.quietThreshold[0], 1e10f);
        for (float w : m.erbWeight) {
            EXPECT_GE(w, 0.001f * 0.9999f);
            EXPECT_LE(w, 1.0f);
        }
        EXPECT_FLOAT_EQ(m.erbWeight[0], 0.001f) << "band 0 has the -30 dB weight";
    }
}

TEST(QualityModelSetUp, ModelTypeConstants) {
    struct Case {
        int type;
        int transientRatio;
        float shortTime;
        float upSlope;
        float periodicityFloor;
        float tonalLevel;
        float maskOffsetLevel;
        int tonalCounting;
    };
    // Type 2 differs from type 1 only in the two levels and the tonal counting. An unknown type
    // such as 5 gets the constants of type 0.
    const Case cases[] = {
        {1, 7, 0.012f, 0.01f, 0.25f, std::pow(10.0f, -1.5f), std::pow(10.0f, -0.9f), 0},
        {2, 7, 0.012f, 0.01f, 0.25f, std::pow(10.0f, -1.7f), std::pow(10.0f, -0.7f), 1},
        {0, 10, 0.008f, 0.1f, 0.15f, std::pow(10.0f, -1.5f), std::pow(10.0f, -0.9f), 0},
        {5, 10, 0.008f, 0.1f, 0.15f, std::pow(10.0f, -1.5f), std::pow(10.0f, -0.9f), 0},
    };
    for (const auto& c : cases) {
        const auto m = makeModel(6.0f, c.type);
        EXPECT_EQ(m.transientRatio, c.transientRatio) << c.type;
        EXPECT_FLOAT_EQ(m.shortTime, c.shortTime) << c.type;
        EXPECT_FLOAT_EQ(m.upSlope, c.upSlope) << c.type;
        EXPECT_FLOAT_EQ(m.downSlope, 0.01f) << c.type;
        EXPECT_FLOAT_EQ(m.periodicityFloor, c.periodicityFloor) << c.type;
        EXPECT_FLOAT_EQ(m.tonalLevel, c.tonalLevel) << c.type;
        EXPECT_FLOAT_EQ(m.maskOffsetLevel, c.maskOffsetLevel) << c.type;
        EXPECT_EQ(m.tonalCounting, c.tonalCounting) << c.type;
    }
}

TEST(QualityModelQuality, EachStepMovesTheThresholdByThreeDecibels) {
    struct Case {
        float quality;
        double a;  // 10^((10 - Q) x 0.3)
    };
    const Case cases[] = {
        {0.0f, 1000.0}, {6.0f, std::pow(10.0, 1.2)}, {10.0f, 1.0}, {12.0f, std::pow(10.0, -0.6)}};
    for (const auto& c : cases) {
        const auto m = makeModel(c.quality);
        for (std::size_t j = 0; j < m.maskOffset.size(); ++j) {
            // The factor a multiplies the mask offset and divides the tonal gain, so the product
            // of the two is the same at each quality. At quality 6, a is 10^1.2, about 15.8.
            EXPECT_FLOAT_EQ(m.maskOffset[j], static_cast<float>(c.a * m.maskOffsetLevel));
            EXPECT_FLOAT_EQ(m.tonalGain[j], static_cast<float>(m.tonalLevel / (c.a * m.erbWeight[j])));
        }
    }

    // A flat magnitude spectrum has no tonal peaks, so where masking dominates
    // the threshold in quiet the amplitude threshold scales with sqrt(a):
    // quality 0 -> 6 -> 12 in steps of 18 dB power each.
    const auto spec = flatSpectrum(10.0f, 1);
    std::vector<std::vector<float>> thr;
    for (float q : {0.0f, 6.0f, 12.0f}) {
        auto m = makeModel(q);
        std::vector<float> out;
        // The first block is a transient (the region memory starts at 1.0);
        // a few steady blocks let the follower settle.
        for (int i = 0; i < 10; ++i) {
            // calcSpec takes a writable spectrum and changes it when holes are filled, so each
            // pass gets a fresh copy.
            auto s = spec;
            m.calcSpec(s.data(), 2, out);
        }
        thr.push_back(out);
    }
    // Six quality steps of 3 dB make 18 dB, an amplitude ratio of 10^(18/20), about 7.94.
    const double step = std::pow(10.0, 0.9);  // amplitude ratio of 18 dB power
    for (int k = 43; k < 213; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        EXPECT_NEAR(thr[0][ku] / thr[1][ku], step, step * 0.01) << k;
        EXPECT_NEAR(thr[1][ku] / thr[2][ku], step, step * 0.01) << k;
    }
}

TEST(QualityModelQuality, OutOfRangeLevelsAreRefusedAndChangeNothing) {
    auto m = makeModel(6.0f);
    const auto offsets = m.maskOffset;
    // The allowed range is 0 to 12. NaN compares false with both limits, so it is refused only if
    // the check asks whether the value is inside the range, not whether it is outside.
    for (float q : {12.5f, -0.1f, std::nanf("")}) {
        try {
            m.setQuality(q);
            ADD_FAILURE() << q;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Quality level not in allowed range");
        }
        // The check has to come before the first write, so that a refused level leaves the quality
        // and the values derived from it as they were.
        EXPECT_EQ(m.quality, 6.0f);
        EXPECT_EQ(m.maskOffset, offsets);
        EXPECT_THROW(makeModel(q), std::logic_error);
    }
}

TEST(QualityModelSetUp, BandsOutsideTheModelledBinsAreRefused) {
    struct Case {
        float low;
        float high;
        const char* text;
    };
    // 16000 Hz falls on bin 341, beyond the last modelled bin 320. Equal edges, reversed edges and
    // a negative lower edge share the message for an empty band.
    const Case cases[] = {
        {300.0f, 16000.0f, "Quality model band above the modelled bins"},
        {300.0f, 24000.0f, "Quality model band above the modelled bins"},
        {5000.0f, 5000.0f, "Quality model band is empty"},
        {9000.0f, 3000.0f, "Quality model band is empty"},
        {-500.0f, 3000.0f, "Quality model band is empty"},
    };
    for (const auto& c : cases) {
        try {
            PctPsycho m(1024, 48000.0f, c.low, c.high, false, 6.0f, 0);
            ADD_FAILURE() << c.low << "-" << c.high;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The highest band that fits (bin(15000) + 1 = 321 bins) is accepted, and a
    // refused re-set-up keeps the previous band.
    PctPsycho m(1024, 48000.0f, 300.0f, 15000.0f, false, 6.0f, 0);
    // 15000 / 46.875 is exactly 320. As the upper bin is exclusive, the last bin inside this band
    // is 319.
    EXPECT_EQ(m.highBin, 320);
    EXPECT_THROW(m.setUp(300.0f, 18000.0f, false, 15000.0f, 6.0f, 0), std::logic_error);
    EXPECT_EQ(m.highBin, 320);
    EXPECT_EQ(m.highFreq, 15000.0f);
}

TEST(QualityModelTime, TransientPullsTheFollowerTowardsTheFloor) {
    for (int type : {0, 1}) {
        auto m = makeModel(6.0f, type);
        std::vector<float> out;
        // This noise is so weak that even the first block, compared with the initial region memory
        // of 1.0, is no transient.
        const auto quiet = noiseSpectrum(0.01f, 2);
        for (int i = 0; i < 20; ++i) {
            auto s = quiet;
            m.calcSpec(s.data(), 2, out);
            EXPECT_EQ(m.transient, 0) << i;
        }
        // The loud block reuses seed 2, so each region rises by the same power factor: 15 for type
        // 0 with its ratio of 10, and 10.5 for type 1 with its ratio of 7.
        const float ratio = static_cast<float>(m.transientRatio);
        // A jump of the transient ratio in amplitude squared, plus a margin.
        const auto loud = noiseSpectrum(0.01f * std::sqrt(ratio * 1.5f), 2);
        // calcSpec updates smoothPower in place, so the old values have to be copied first.
        const auto before = m.smoothPower;
        auto s = loud;
        m.calcSpec(s.data(), 2, out);
        EXPECT_EQ(m.transient, 1);
        EXPECT_EQ(m.prevTransient, 0);
        // Although the input power has jumped, no bin of the follower may rise. The floor is the
        // exception, since a value can be raised to it.
        for (std::size_t k = 0; k < before.size(); ++k) {
            EXPECT_LE(m.smoothPower[k], std::max(before[k], m.floorPower)) << k;
        }
        // The block after: no transient any more, but the follower still decays.
        const auto held = m.smoothPower;
        s = loud;
        m.calcSpec(s.data(), 2, out);
        // The flag of the last block moves to prevTransient. The follower is thus held down for
        // two blocks after a jump and may rise again in the third.
        EXPECT_EQ(m.transient, 0);
        EXPECT_EQ(m.prevTransient, 1);
        for (std::size_t k = 0; k < held.size(); ++k) {
            EXPECT_LE(m.smoothPower[k], std::max(held[k], m.floorPower)) << k;
        }
        // Then it follows the loud power again.
        const auto decayed = m.smoothPower;
        s = loud;
        m.calcSpec(s.data(), 2, out);
        EXPECT_GT(m.smoothPower[100], decayed[100]);
    }
}

TEST(QualityModelPeriodicity, HarmonicSpectrumLowersTheGainNoiseDoesNot) {
    auto m = makeModel(6.0f, 0);
    std::vector<float> x(1024, 0.0f);
    // Harmonics every 8 bins (375 Hz) through 2-10 kHz: a lag of 8 bins matches.
    for (int h = 1; h * 375 < 11000; ++h) {
        for (int i = 0; i < 1024; ++i) {
            x[static_cast<std::size_t>(i)] +=
                0.05f * std::sin(2.0f * 3.14159265f * 375.0f * static_cast<float>(h * i) / 48000.0f);
        }
    }
    dsp::WindowedFftFrame frame(1);
    std::vector<cfloat> spec(513);
    frame.forward(x.data(), reinterpret_cast<float*>(spec.data()));
    // The gain is 0.5 / v, with v the best normalised correlation, clamped between the periodicity
    // floor and 1. A perfect match gives 0.5; with the type-0 floor of 0.15, no match gives 3.33.
    EXPECT_NEAR(m.periodicityGain(spec.data()), 0.5f, 0.2f);

    // White noise: independent bins, no correlation at any lag.
    std::vector<cfloat> noise(513);
    // The bins are drawn directly because a windowed frame would correlate neighbouring bins.
    std::mt19937 gen(4);
    std::normal_distribution<float> d(0.0f, 10.0f);
    for (auto& c : noise) {
        c = {d(gen), d(gen)};
    }
    // Chance correlations of about 1/sqrt(85) stay below the type-1 floor.
    const auto type1 = makeModel(6.0f, 1);
    EXPECT_FLOAT_EQ(type1.periodicityGain(noise.data()), 0.5f / 0.25f);
    // The type-0 floor of 0.15 is low enough for a chance correlation to exceed it at one of the
    // lags, so only a lower bound is checked here.
    EXPECT_GT(m.periodicityGain(noise.data()), 1.5f);
    const auto silent = std::vector<cfloat>(513);
    // Silence has no energy to divide by. The correlation must come out as 0, not NaN, and the
    // floor then sets the gain.
    EXPECT_FLOAT_EQ(m.periodicityGain(silent.data()), 0.5f / m.periodicityFloor);
}

// The periodicity gain as one lag at a time: sums over k ascending in double.
float periodicityOracle(const PctPsycho& m, const cfloat* x) {
    // This is the largest gain possible, reached when no lag correlates above the floor. The
    // smaller gain of the two regions wins.
    float g = 0.5f / m.periodicityFloor;
    for (int r = 0; r < 2; ++r) {
        const int lo = m.periodicityBins[r];
        const int hi = m.periodicityBins[r + 1];
        double energy = 0.0;
        // std::norm works in float here and the result is widened afterwards; widening the parts
        // first could change the last bits.
        for (int k = lo; k < hi; ++k)
            energy += static_cast<double>(std::norm(x[k]));
        double best = -1.0;
        for (int lag = 2; lag <= m.maxLag; ++lag) {
            double re = 0.0;
            double im = 0.0;
            // Both bins of a pair stay inside the region. If the region is no longer than the lag,
            // the loop is empty and the correlation is 0.
            for (int k = lo; k < hi - lag; ++k) {
                // Real and imaginary part of x[k] times the conjugate of x[k + lag]. Casting one
                // factor makes each product exact in double, so only the additions round, and
                // their order matters.
                re += static_cast<double>(x[k].real()) * x[k + lag].real() +
                      static_cast<double>(x[k].imag()) * x[k + lag].imag();
                im += static_cast<double>(x[k].imag()) * x[k + lag].real() -
                      static_cast<double>(x[k].real()) * x[k + lag].imag();
            }
            // The added 1.0 keeps the quotient defined for silence and pulls it down for very weak
            // spectra.
            best = std::max(best, std::hypot(re, im) / (energy + 1.0));
        }
        const double v = std::min(1.0, std::max(static_cast<double>(m.periodicityFloor), best));
        g = std::min(g, static_cast<float>(0.5 / v));
    }
    return g;
}

TEST(QualityModelPeriodicity, TheSameBitsAsOneLagAtATime) {
    // Lags are summed two at a time: odd and even lag counts, regions shorter than the lags, and
    // spectra whose sums round differently in another order.
    struct Case {
        int maxLag;
        int bins[3];
    };
    // Lags start at 2, so a maxLag of 9 gives eight lags, 8 gives seven and 2 a single one. The
    // last two cases have regions of 5, 4, 1 and 3 bins, where the longer lags find no pairs.
    const Case cases[] = {{9, {43, 128, 213}}, {8, {43, 128, 213}}, {2, {43, 128, 213}},
                          {3, {43, 128, 213}}, {11, {40, 45, 49}},  {10, {40, 41, 44}}};
    std::mt19937 gen(12);
    std::normal_distribution<float> d(0.0f, 1.0f);
    // In decibels: amplitudes run from 0.1 to about 2, so at the low end the 1.0 added to the
    // energy counts noticeably.
    std::uniform_real_distribution<float> scale(-20.0f, 6.0f);
    for (const Case& c : cases) {
        auto m = makeModel(6.0f, 0);
        m.maxLag = c.maxLag;
        std::copy(std::begin(c.bins), std::end(c.bins), m.periodicityBins);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<cfloat> x(513);
            // A rotating phasor in noise: lags correlate, above the floor and below 1.
            const float a = std::pow(10.0f, scale(gen) / 20.0f);
            // Per bin the phasor has power 1 and the noise 0.98 on average, so in the long regions
            // the correlation is near 1 / 1.98, about 0.5.
            for (std::size_t k = 0; k < x.size(); ++k)
                x[k] = a * (std::polar(1.0f, 0.3f * static_cast<float>(k)) + 0.7f * cfloat(d(gen), d(gen)));
            const float expected = periodicityOracle(m, x.data());
            // Comparing the bit patterns allows no rounding difference at all, so a change in the
            // order of summation shows up here.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(m.periodicityGain(x.data())),
                      std::bit_cast<std::uint32_t>(expected))
                << "maxLag " << c.maxLag << " trial " << trial;
        }
    }
}

TEST(QualityModelLimits, SilentBinsAreUnlimitedUnlessHolesAreFilled) {
    std::vector<float> out;
    auto m = makeModel(6.0f, 0, false);
    auto silent = std::vector<cfloat>(513);
    const auto& lim = m.calcSpec(silent.data(), 2, out);
    for (int k = m.lowBin; k < m.highBin; ++k) {
        EXPECT_EQ(lim[static_cast<std::size_t>(k)], PctPsycho::kUnlimited) << k;
    }
    // The limits are written only from lowBin up to but not including highBin.
    EXPECT_EQ(lim[static_cast<std::size_t>(m.lowBin - 1)], 0.0f) << "bins outside the band stay 0";
    EXPECT_EQ(lim[static_cast<std::size_t>(m.highBin)], 0.0f);
    EXPECT_EQ(out.size(), 321u);
    EXPECT_EQ(out.back(), 0.0f) << "the last modelled bin is never written";

    auto f = makeModel(6.0f, 0, true);
    std::vector<cfloat> spec = noiseSpectrum(0.05f, 6);
    for (int k = 50; k < 60; ++k) {
        spec[static_cast<std::size_t>(k)] = {0.0f, 0.0f};  // a hole, and magnitude 0
    }
    // A negative real value has phase pi, so after filling the real part must still be negative.
    spec[70] = {-1e-7f, 0.0f};
    const auto& flim = f.calcSpec(spec.data(), 2, out);
    // Filling lifts a bin to at least 10^-0.3, about 0.501, of its threshold. The argument of asin
    // then stays at or below 0.998, which keeps it defined and the limit near 3.0 radians, just
    // under pi.
    const float maxLimit = 2.0f * std::asin(0.5f / std::pow(10.0f, -0.3f)) * 1.0001f;
    for (int k = f.lowBin; k < f.highBin; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        EXPECT_TRUE(std::isfinite(flim[ku])) << k;
        EXPECT_LE(flim[ku], maxLimit) << k;
        // calcSpec writes the filled values back into the caller's spectrum, which is why spec
        // itself is checked here.
        EXPECT_GE(std::abs(spec[ku]), f.fillLevel * out[ku] * 0.9999f) << k;
    }
    EXPECT_GT(spec[55].real(), 0.0f) << "a zero bin is filled with phase 0";
    EXPECT_EQ(spec[55].imag(), 0.0f);
    EXPECT_LT(spec[70].real(), 0.0f) << "a filled bin keeps its phase";
}

TEST(QualityModelLimits, UnlimitedIsWrittenEveryBlockNeverLeftOver) {
    auto m = makeModel(10.0f, 0, false);
    std::vector<float> out;
    const auto loud = flatSpectrum(10.0f, 8);
    auto s = loud;
    // The first loud block counts as a transient and holds the follower down, so a few more blocks
    // are needed before the threshold is steady.
    for (int i = 0; i < 5; ++i) {
        s = loud;
        m.calcSpec(s.data(), 2, out);
    }
    s = loud;
    // The limits are copied here, so later calls cannot change the values being checked.
    std::vector<float> first = m.calcSpec(s.data(), 2, out);
    for (int k = m.lowBin; k < m.highBin; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        EXPECT_TRUE(std::isfinite(first[ku])) << k;
        // Turning a bin of magnitude |x| by an angle p moves it by 2 |x| sin(p / 2). Setting that
        // equal to the threshold gives the limit: magnitude 10 and threshold 1 give q = 0.05 and
        // about 0.1 radians.
        const float q = 0.5f * out[ku] / std::abs(loud[ku]);
        EXPECT_NEAR(first[ku], 2.0f * std::asin(q), 1e-5f) << k;
    }
    // A block with a silent stretch: those bins become unlimited...
    s = loud;
    for (int k = 100; k < 110; ++k) {
        s[static_cast<std::size_t>(k)] = {0.0f, 0.0f};
    }
    const auto& second = m.calcSpec(s.data(), 2, out);
    for (int k = 100; k < 110; ++k) {
        EXPECT_EQ(second[static_cast<std::size_t>(k)], PctPsycho::kUnlimited) << k;
    }
    // ...and finite again as soon as they carry signal.
    s = loud;
    // The limit must be computed afresh from this block, even though the same bins were unlimited
    // one block earlier.
    const auto& third = m.calcSpec(s.data(), 2, out);
    for (int k = 100; k < 110; ++k) {
        EXPECT_TRUE(std::isfinite(third[static_cast<std::size_t>(k)])) << k;
    }
}

TEST(QualityModelTonal, PeaksLowerTheMaskerAroundThemselves) {
    // A steady loud tone: its masker is cut by tonalGain, so its threshold ends
    // below that of a noise of the same power in that band.
    std::vector<float> x(1024);
    // 3000 Hz is exactly bin 64, so the tone has its peak on a bin centre.
    for (int i = 0; i < 1024; ++i) {
        x[static_cast<std::size_t>(i)] =
            0.5f * std::sin(2.0f * 3.14159265f * 3000.0f * static_cast<float>(i) / 48000.0f);
    }
    dsp::WindowedFftFrame frame(1);
    std::vector<cfloat> tone(513);
    frame.forward(x.data(), reinterpret_cast<float*>(tone.data()));

    auto withPeak = makeModel(6.0f, 0);
    auto flat = makeModel(6.0f, 0);
    flat.tonalLevel = 0.0f;  // unchanged masker when tonalGain would be 1
    flat.setQuality(6.0f);
    // The gains are set to 1 last, so that nothing setQuality leaves in them survives.
    for (auto& g : flat.tonalGain) {
        g = 1.0f;
    }
    std::vector<float> outPeak;
    std::vector<float> outFlat;
    // Both models see the same blocks, so the difference at the end comes from the tonal settings
    // alone.
    for (int i = 0; i < 30; ++i) {
        auto a = tone;
        auto b = tone;
        withPeak.calcSpec(a.data(), 2, outPeak);
        flat.calcSpec(b.data(), 2, outFlat);
    }
    const auto toneBin = static_cast<std::size_t>(withPeak.bin(3000.0f));
    // Thresholds are amplitudes, so a factor of one half means at least 6 dB.
    EXPECT_LT(outPeak[toneBin], outFlat[toneBin] * 0.5f);
}

}  // namespace
