#include "dsp/carrier_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/frame.h"
#include "detector_fixtures.h"

namespace dsp {
namespace {

using cfloat = std::complex<float>;

using test::Noise;

// Spectrum of one synthesised frame: undo the synthesis window, then transform.
std::vector<cfloat> FrameSpectrum(const std::vector<float>& frame, int decimation) {
    WindowedFftFrame f(decimation);
    std::vector<float> unwindowed(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i)
        unwindowed[i] = frame[i] / f.window()[i];
    std::vector<float> spectrum(frame.size() + 2);
    f.fft().forward(unwindowed.data(), spectrum.data());
    std::vector<cfloat> bins(frame.size() / 2 + 1);
    for (std::size_t k = 0; k < bins.size(); ++k)
        bins[k] = {spectrum[2 * k], spectrum[2 * k + 1]};
    return bins;
}

void ExpectPhaseOnlyBand(const std::vector<cfloat>& bins, int lo, int hi) {
    for (int k = 0; k < int(bins.size()); ++k) {
        const float mag = std::abs(bins[std::size_t(k)]);
        if (k >= lo && k < hi)
            EXPECT_NEAR(mag, 1.0f, 1e-3) << "bin " << k;
        else
            EXPECT_NEAR(mag, 0.0f, 1e-3) << "bin " << k;
    }
}

TEST(CarrierFilter, BandPhaseOnlyTable) {
    CarrierFilter f(2048, 0.0, 0.1, 2, 2, 5, 2, 4);
    std::vector<cfloat> x = {{1, 1}, {2, 0}, {3, 4}, {0, 0}, {0, -2}, {5, 5}, {7, 0}};
    f.BandPhaseOnly(x, false);
    const std::vector<cfloat> expected = {{0, 0}, {0, 0}, {0.6f, 0.8f}, {0, 0}, {0, -1}, {0, 0}, {0, 0}};
    for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_NEAR(x[k].real(), expected[k].real(), 1e-6) << k;
        EXPECT_NEAR(x[k].imag(), expected[k].imag(), 1e-6) << k;
    }
    // A band past the end of a short spectrum only clears what exists.
    CarrierFilter wide(2048, 0.0, 0.1, 2, 1, 100, 2, 4);
    std::vector<cfloat> y = {{3, 0}, {0, 3}};
    wide.BandPhaseOnly(y, false);
    EXPECT_EQ(y[0], cfloat(0, 0));
    EXPECT_EQ(y[1], cfloat(0, 1));
}

TEST(CarrierFilter, RampWeightsAddUpToOne) {
    CarrierFilter f(2048, 0.0, 0.1, 2, 42, 107, 2, 4);
    std::vector<cfloat> x(120, cfloat(2.0f, 0.0f));
    f.BandPhaseOnly(x, true);
    EXPECT_FLOAT_EQ(x[42].real(), 42.0f / 4810.0f);
    EXPECT_FLOAT_EQ(x[106].real(), 106.0f / 4810.0f);
    double sum = 0;
    for (const auto& v : x)
        sum += v.real();
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(CarrierFilter, FilterLengthsAndSpectra) {
    struct Case {
        int decimation;
        bool decimatedIn, decimatedOut;
        std::size_t inLength, outLength;
        int frameDecimation;  // of one synthesised frame
    };
    const Case cases[] = {
        {2, false, false, 4096, 4096, 1},  // 7 frames of 1024 at hop 512
        {2, false, true, 4096, 2048, 2},   // spectra cut to 257 bins, frames of 512 at hop 256
        {4, false, true, 4096, 1024, 4},  {2, true, true, 2048, 2048, 2},
        {2, false, false, 1000, 512, 1},  // shorter than a frame: no frame, an empty hop of output
    };
    for (const auto& c : cases) {
        CarrierFilter f(4096 / c.decimation, 0.0, 0.1, c.decimation, 10, 60, c.decimation, 4);
        std::vector<float> out;
        f.Filter(out, Noise(c.inLength, 3), c.decimatedIn, c.decimatedOut);
        EXPECT_EQ(out.size(), c.outLength) << c.decimation << c.decimatedIn << c.decimatedOut;
    }
    // One full-rate frame (1024 samples) gives one synthesised frame whose spectrum is phase-only in
    // the band and empty elsewhere, at full rate and decimated.
    for (int d : {1, 2, 4}) {
        CarrierFilter f(4096 / d, 0.0, 0.1, d, 10, 60, d, 4);
        std::vector<float> out;
        f.Filter(out, Noise(1024, 4), false, d > 1);
        ASSERT_EQ(out.size(), std::size_t(1024 / d));
        ExpectPhaseOnlyBand(FrameSpectrum(out, d), 10, 60);
    }
}

TEST(CarrierFilter, AFilterThatHasRunGivesTheBitsOfAFreshOne) {
    // The detection buffer moves on by a block between calls; frames seen before are taken from
    // the previous call, which must never show: not after a move, a changed band or rate, nor for
    // a frame that only looks like an earlier one.
    const std::vector<float> signal = Noise(16384, 9);
    const auto window = [&](std::size_t from, std::size_t length) {
        return std::vector<float>(signal.begin() + long(from), signal.begin() + long(from + length));
    };
    std::vector<float> repeated = window(0, 4096);
    std::copy_n(repeated.begin(), 1024, repeated.begin() + 2048);  // frame 4 equals frame 0
    std::vector<float> nudged = window(512, 4096);
    nudged[1023] += 0.5f;  // a frame seen before but for its last sample
    struct Step {
        std::vector<float> input;
        bool decimatedOut;
        int lowBin, highBin;
    };
    const Step steps[] = {
        {window(0, 4096), true, 10, 60},     {window(512, 4096), true, 10, 60},
        {window(1024, 4096), true, 10, 60},  {window(1024, 4096), true, 10, 60},
        {window(3072, 4096), true, 10, 60},   // moved by more than a block
        {window(3584, 4096), true, 12, 60},   // band widened in place
        {window(3584, 4096), false, 12, 60},  // other output rate
        {window(512, 4096), false, 12, 60},  {nudged, false, 12, 60},
        {repeated, false, 12, 60},           {window(0, 1000), false, 12, 60},  // no whole frame
        {window(512, 8192), false, 12, 60},
    };
    CarrierFilter reused(2048, 0.0, 0.1, 2, 10, 60, 2, 4);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        reused.SetBins(s.lowBin, s.highBin);
        CarrierFilter fresh(2048, 0.0, 0.1, 2, s.lowBin, s.highBin, 2, 4);
        std::vector<float> expected;
        std::vector<float> out;
        fresh.Filter(expected, s.input, false, s.decimatedOut);
        reused.Filter(out, s.input, false, s.decimatedOut);
        ASSERT_EQ(out.size(), expected.size()) << "step " << i;
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << "step " << i;
    }
}

TEST(CarrierFilter, BuildReferenceSynthesisesFrames) {
    // Two frames of 107 bins (the 1969 to 5015 Hz band at 48000 Hz), D = 4.
    CarrierFilter f(1024, 1969.0 / 48000, 5015.0 / 48000, 4, 42, 107, 4, 4);
    std::vector<cfloat> values(2 * 107);
    std::mt19937 gen(5);
    std::normal_distribution<float> g;
    for (auto& v : values)
        v = {g(gen), g(gen)};
    std::vector<float> out;
    f.BuildReference(out, values, 107, 1, false, false);
    ASSERT_EQ(out.size(), 1024u);  // one full-rate frame, hop 512
    ExpectPhaseOnlyBand(FrameSpectrum(out, 1), 42, 107);
    f.BuildReference(out, values, 107, 2, true, false);
    EXPECT_EQ(out.size(), 128u * 3);  // decimated frames of 256 at hop 128
}

// Decimation the detector selection gives for a band edge (rate flag not 0).
int Decimation(double rate, double high) {
    int g = int(rate * 0.5 / high);
    int d = 1;
    while (g > 1) {
        g /= 2;
        d *= 2;
    }
    return d;
}

TEST(CarrierFilter, EveryConfigurableBandStaysInsideItsArrays) {
    // Single-rate layers allow band edges up to 6000 Hz, dual-rate ones up to 12000 Hz; the
    // reference spectra hold the bins up to the upper band edge of a 1024-point frame. Bands whose
    // bin count is no power of two times the decimation used to read past the spectrum.
    const double rate = 48000.0;
    for (double high = 100.0; high <= 12000.0; high += 37.0) {
        const double low = high / 3.0;
        for (int d : {Decimation(rate, high), 1}) {
            const int top = 1024 / d / 2 + 1;
            const int lowBin = std::min(top, int(low / (rate / d) * (1024 / d) + 0.5));
            const int highBin = std::min(top, int(high / (rate / d) * (1024 / d) + 0.5));
            const int perFrame = std::min(513, int(high / rate * 1024 + 0.5));
            CarrierFilter f(4096 / d, low / rate, high / rate, d, lowBin, highBin, d, 4);
            std::vector<cfloat> values(std::size_t(perFrame) * 3, cfloat(1.0f, 0.5f));
            std::vector<float> out;
            for (bool decimated : {true, false}) {
                f.BuildReference(out, values, perFrame, 3, decimated, false);
                const std::size_t hop = std::size_t(decimated ? 512 / d : 512);
                ASSERT_EQ(out.size(), hop * 4) << high << " Hz, D " << d;
                for (float v : out)
                    ASSERT_TRUE(std::isfinite(v)) << high << " Hz, D " << d;
            }
            f.Filter(out, Noise(8192, 6), false, true);
            ASSERT_EQ(out.size(), std::size_t(8192 / d)) << high << " Hz, D " << d;
        }
    }
}

TEST(CarrierFilter, FinaliseBuildsTheCorrelatorRow) {
    CarrierFilter f(64, 0.0, 0.5, 2, 0, 33, 2, 4);
    const auto ref = Noise(64 * 4, 7);
    f.AddReference(ref, 1);
    f.AddReference(ref, 4);
    const double rates[] = {1.0};
    // Row 0 holds one base-length and one long reference.
    f.FinaliseReferences(rates, 0, false);
    EXPECT_EQ(f.Correlator().ReferenceCount(), 2);
    EXPECT_FALSE(f.Correlator().IsRowEmpty(0));
    EXPECT_EQ(f.Correlator().FftCount(), 2);
}

}  // namespace
}  // namespace dsp
