/*
 * Checks the circular correlator against slow double-precision DFT and correlation sums, then
 * checks the peak search alone on scripted arrays. References go in through a fixed sequence:
 * queue them, set the rate list, prepare a row, then clear the queue. An input block is
 * transformed once, kept until the input is reset, and correlated with one column of the current
 * row. The naive helpers put lag zero at index L/2, the layout expected of the correlator's
 * output. The search tests replace the transforms with a stub, so lags, ties, energy and wrapping
 * can be worked out by hand.
 */
#include "dsp/correlator.h"

#include "dsp/resampler.h"
#include "detector_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

namespace dsp {
namespace {

using test::Noise;

// out[L/2 + j] = sum_n in[n + j] ref[n], indices modulo L.
std::vector<double> NaiveCorrelation(const std::vector<float>& in, const std::vector<float>& ref) {
    // The reference must be at least as long as the input, since both are indexed up to the
    // input's length.
    const std::size_t L = in.size();
    std::vector<double> out(L);
    for (std::size_t j = 0; j < L; ++j) {
        double s = 0;
        for (std::size_t n = 0; n < L; ++n)
            s += double(in[(n + j) % L]) * ref[n];
        // Lags from L/2 upwards stand for negative shifts and wrap to the front: with L = 8, j = 7
        // is lag -1 and lands at index (4 + 7) % 8 = 3.
        out[(L / 2 + j) % L] = s;
    }
    return out;
}

// in restricted to the bins [lo, hi) of its real DFT (naive, double precision).
std::vector<float> NaiveBandLimit(const std::vector<float>& in, int lo, int hi) {
    const std::size_t L = in.size();
    const double pi = std::acos(-1.0);
    // A real signal's upper bins mirror the lower ones, so L/2 + 1 bins hold the whole spectrum.
    std::vector<std::complex<double>> X(L / 2 + 1);
    for (std::size_t k = 0; k < X.size(); ++k)
        for (std::size_t n = 0; n < L; ++n)
            X[k] += double(in[n]) * std::polar(1.0, -2 * pi * double(k * n) / L);
    std::vector<float> out(L);
    for (std::size_t n = 0; n < L; ++n) {
        double s = 0;
        for (std::size_t k = 0; k < X.size(); ++k) {
            if (int(k) < lo || int(k) >= hi) continue;
            // Each inner bin also stands for its mirrored conjugate and counts twice. Bin 0 and
            // bin L/2 have no mirror and count once.
            const double w = (k == 0 || 2 * k == L) ? 1.0 : 2.0;
            s += w * (X[k] * std::polar(1.0, 2 * pi * double(k * n) / L)).real();
        }
        // The forward sum is unscaled, so the inverse divides by L to restore the input's
        // amplitude.
        out[n] = float(s / L);
    }
    return out;
}

// The edges are fractions of the full rate. A 4096-point transform at full rate and a 2048-point
// one at half rate have the same bin spacing, so both give 168 to 428. The long transform is four
// times the base length, which makes its bins four times as fine: 4 x 168 = 672 and 4 x 428 =
// 1712.
TEST(CircCorrelator, BandBinsFromEdges) {
    CircCorrelator c(2048, 1969.0 / 48000, 5015.0 / 48000, 0, 4096, 2, 2, 4);
    EXPECT_EQ(c.LoBin(), 168);
    EXPECT_EQ(c.HiBin(), 428);
    EXPECT_EQ(c.LoFull(), 168);
    EXPECT_EQ(c.HiFull(), 428);
    EXPECT_EQ(c.LoLong(), 672);  // trunc(4097 x 4 x 0.0410208)
    EXPECT_EQ(c.HiLong(), 1712);
    EXPECT_EQ(c.LengthFull(), 4096);
    EXPECT_EQ(c.LengthLong(), 8192);
    EXPECT_EQ(c.GetCentre(), 1024);
    // The upper bin is exclusive: 428 - 168 = 260.
    EXPECT_EQ(c.BandWidth(), 260);
    // With both trailing factors at 1 there is no extra full-rate or long transform, and the two
    // lengths read 0 even though 4096 was passed in.
    CircCorrelator noExtra(2048, 0.01, 0.1, 0, 4096, 2, 1, 1);
    EXPECT_EQ(noExtra.LengthFull(), 0);
    EXPECT_EQ(noExtra.LengthLong(), 0);
}

// A correlator over the whole spectrum with base length 64, full length 128 and long length 256:
// row 0 (rate 1) holds two base references, row 1 (rate 2) one full-rate reference, row 2 (rate 4)
// one long reference.
struct Bank : ::testing::Test {
    static constexpr int N = 64;
    CircCorrelator c{N, 0.0, 0.5, 0, 2 * N, 2, 2, 4};
    // Lengths 64, 64, 128 and 256 match the output lengths of the rows they go to, so the tests
    // can compare against these samples unresampled.
    std::vector<std::vector<float>> refs = {Noise(N, 1), Noise(N, 2), Noise(2 * N, 3), Noise(4 * N, 4)};

    void SetUp() override {
        const double one[] = {1.0}, two[] = {2.0}, four[] = {4.0};
        Finalise(0, one, {0, 1});
        Finalise(1, two, {2});
        Finalise(2, four, {3});
    }
    // Loads one row. The references must be queued before SetRates, because the number pending
    // decides how many columns the row gets. Clearing the queue at the end keeps them from being
    // counted again for the next row.
    void Finalise(int row, std::span<const double> rates, std::vector<int> which, bool mode = false) {
        for (int i : which)
            c.AddReference(refs[std::size_t(i)]);
        c.SetRates(rates);
        c.PrepareReferences(row, true, mode);
        c.ClearPendingReferences();
    }
};

// Every column of the bank is compared with the direct sum, in both settings of the last Correlate
// flag, which must not change the result.
TEST_F(Bank, MatchesNaiveCorrelationForEveryLength) {
    struct Case {
        int row, column, ref, length;
        bool fullRateOff;
    };
    // The long row is the one that runs with the full-rate path switched off; its 256 samples
    // belong to the long transform.
    const Case cases[] = {
        {0, 0, 0, N, false}, {0, 1, 1, N, false}, {1, 0, 2, 2 * N, false}, {2, 0, 3, 4 * N, true}};
    for (const auto& k : cases) {
        for (bool plain : {false, true}) {
            // Without the reset, the spectrum kept from the previous pass would be used instead of
            // the new block.
            c.ResetInput();
            const auto input = Noise(std::size_t(k.length), 10 + unsigned(k.length));
            EXPECT_TRUE(c.ProcessInput(input, k.length, k.row, false, k.fullRateOff, false));
            EXPECT_EQ(c.CurrentRow(), k.row);
            std::vector<float> out(std::size_t(k.length));
            c.Correlate(k.column, out, k.length, k.fullRateOff, plain);
            const auto expected = NaiveCorrelation(input, refs[std::size_t(k.ref)]);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], expected[i], 1e-3) << "length " << k.length << " index " << i;
        }
    }
}

// The length is the base length times the row's rate: 64, 128 and 256 for rates 1, 2 and 4.
TEST_F(Bank, OutputLengthFollowsTheRowRate) {
    EXPECT_EQ(c.RowCount(), 3);
    EXPECT_EQ(c.GetOutputLength(0), N);
    EXPECT_EQ(c.GetOutputLength(1), 2 * N);
    EXPECT_EQ(c.GetOutputLength(2), 4 * N);
    EXPECT_THROW(c.GetOutputLength(3), std::out_of_range);
    // The count is 2 although the queue has been cleared and the row prepared last has a single
    // column.
    EXPECT_EQ(c.ReferenceCount(), 2);
}

TEST_F(Bank, InputIsTransformedOncePerBlock) {
    const auto input = Noise(N, 5);
    c.ResetInput();
    // Resetting the input also puts the transform counter back to zero, so the counts below start
    // from here.
    EXPECT_EQ(c.FftCount(), 0);
    c.ProcessInput(input, N, 0, false, false, false);
    EXPECT_EQ(c.FftCount(), 1);
    c.ProcessInput(input, N, 0, false, false, false);  // same block: no second transform
    EXPECT_EQ(c.FftCount(), 1);
    // A forced call transforms again and leaves row 0 current.
    c.ProcessInput(Noise(2 * N, 6), 2 * N, 1, false, false, true);
    EXPECT_EQ(c.FftCount(), 2);
    EXPECT_EQ(c.CurrentRow(), 0);
    // Disabled preparation only selects row 0.
    c.PrepareReferences(2, true, false);
    EXPECT_EQ(c.CurrentRow(), 2);
    // The call returns false and moves the selection from row 2 back to row 0.
    EXPECT_FALSE(c.PrepareReferences(2, false, false));
    EXPECT_EQ(c.CurrentRow(), 0);
    // References are transformed only once: preparing again costs nothing.
    c.ResetInput();
    c.PrepareReferences(1, true, false);
    EXPECT_EQ(c.FftCount(), 0);
}

// Bad requests must throw rather than read past a buffer or return stale data.
TEST_F(Bank, MissingRowsColumnsAndLengthsAreRefused) {
    const auto input = Noise(N, 6);
    c.ResetInput();
    c.ProcessInput(input, N, 0, false, false, false);
    std::vector<float> out(N);
    // Row 0 has columns 0 and 1, so column 2 is the first one missing.
    EXPECT_THROW(c.Correlate(2, out, N, false, false), std::out_of_range);
    // 192 samples match none of the three transform lengths 64, 128 and 256. The last argument
    // forces the transform, so the block already held cannot answer the call.
    std::vector<float> odd(3 * N);
    EXPECT_THROW(c.ProcessInput(odd, 3 * N, 0, false, false, true), std::out_of_range);
    // Half a block is refused, not padded with zeros up to the stated length.
    std::vector<float> shortInput(N / 2);
    EXPECT_THROW(c.ProcessInput(shortInput, N, 0, false, false, true), std::out_of_range);
}

TEST(CircCorrelator, CorrelationIsBandLimited) {
    const int N = 64;
    // Bins 5 to 20 of the base transform (d = 1).
    CircCorrelator c(N, 5.0 / 66, 19.6 / 66, 0, N, 1, 1, 1);
    ASSERT_EQ(c.LoBin(), 5);
    ASSERT_EQ(c.HiBin(), 20);
    const auto ref = Noise(N, 7);
    const auto input = Noise(N, 8);
    c.AddReference(ref);
    const double one[] = {1.0};
    c.SetRates(one);
    c.PrepareReferences(0, true, false);
    c.ResetInput();
    c.ProcessInput(input, N, 0, false, false, false);
    std::vector<float> out(N);
    c.Correlate(0, out, N, false, false);
    // Correlation multiplies the two spectra bin by bin, so a bin outside the band adds nothing
    // once either signal lacks it. Both are limited here to mirror what the correlator stores.
    const auto expected = NaiveCorrelation(NaiveBandLimit(input, 5, 20), NaiveBandLimit(ref, 5, 20));
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], expected[i], 1e-3) << i;
}

// Unlike the bank's references, this one has the base length in a row of rate 2, so the row must
// stretch or squeeze it before the transform.
TEST(CircCorrelator, BaseLengthReferencesAreResampledByTheRowRate) {
    const int N = 64;
    CircCorrelator c(N, 0.0, 0.5, 0, 2 * N, 2, 2, 4);
    const auto ref = Noise(N, 12);
    const double one[] = {1.0}, two[] = {2.0};
    c.AddReference(ref);
    c.SetRates(one);
    c.PrepareReferences(0, true, false);
    c.ClearPendingReferences();
    c.AddReference(ref);
    c.SetRates(two);
    c.PrepareReferences(1, true, false);
    c.ClearPendingReferences();

    // The expected reference comes from the resampler itself, with 64 output samples at ratio 2,
    // so the test checks which ratio is applied and not the quality of the resampling.
    std::vector<float> resampled(N, 0.0f);
    VAV::resampleOneShot(ref.data(), resampled.data(), N, 2.0);
    const auto input = Noise(N, 13);
    struct Case {
        int row;
        const std::vector<float>* expected;
    };
    for (const Case& k : {Case{0, &ref}, Case{1, &resampled}}) {
        c.ResetInput();
        // Row 1 is fed 64 samples, not 128: a resampled reference still has the base length and is
        // correlated at that length.
        c.ProcessInput(input, N, k.row, false, false, false);
        std::vector<float> out(N);
        c.Correlate(0, out, N, false, false);
        const auto expected = NaiveCorrelation(input, *k.expected);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1e-3) << k.row << " " << i;
    }
}

// The steps run in order on one correlator, so each starts from the rows the previous one left.
// Row counts go 1, 2, 2, 3.
TEST(CircCorrelator, RateListGrowsByWholeLists) {
    struct Step {
        std::vector<double> rates;
        int pending;   // references pending before the call
        int rows;      // rows after the call
        int lastCols;  // columns of the last row after it
    };
    const Step steps[] = {
        {{1.0}, 2, 1, 2},            // empty list: appended
        {{2.0}, 1, 2, 1},            // different first rate: appended as a new row
        {{1.0}, 3, 2, 3},            // same first rate, no new rate: the last row is re-sized
        {{1.0, 2.0, 4.0}, 1, 3, 1},  // a longer list replaces the rows
    };
    CircCorrelator c(16, 0.0, 0.5, 0, 32, 2, 2, 4);
    const auto ref = Noise(16, 9);
    for (const auto& s : steps) {
        for (int i = 0; i < s.pending; ++i)
            c.AddReference(ref);
        c.SetRates(s.rates);
        c.ClearPendingReferences();
        EXPECT_EQ(c.RowCount(), s.rows);
        // SetRates only makes room for the columns. The row stays empty until PrepareReferences
        // fills it, which this test does not call.
        EXPECT_TRUE(c.IsRowEmpty(s.rows - 1));
    }
    // A row number past the end of the list is not reported as empty, so a false answer does not
    // prove that the row exists.
    EXPECT_FALSE(c.IsRowEmpty(7));
}

TEST(CircCorrelator, InputSpectrumIsTakenFromTheSharedBins) {
    // Full-rate band of [10, 30) at length 128.
    CircCorrelator c(64, 10.0 / 130, 29.6 / 130, 0, 128, 2, 2, 1);
    ASSERT_EQ(c.LoFull(), 10);
    ASSERT_EQ(c.HiFull(), 30);
    EXPECT_TRUE(c.IsInputSpectrumEmpty());
    // Forty bins starting at 4 cover 4 to 43, more than the correlator's own band on both sides.
    // Its first bin, 10, is therefore shared[6].
    std::vector<std::complex<float>> shared(40);
    for (std::size_t i = 0; i < shared.size(); ++i)
        shared[i] = {float(i + 4), 0.0f};  // bin index in the real part
    c.SetInputSpectrum(shared, 4);         // shared[0] is bin 4
    int lo = 0, hi = 0;
    const auto s = c.GetInputSpectrum(lo, hi);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 30);
    ASSERT_EQ(s.size(), 20u);
    EXPECT_EQ(s.front().real(), 10.0f);
    EXPECT_EQ(s.back().real(), 29.0f);
    EXPECT_FALSE(c.IsInputSpectrumEmpty());
    // Twenty bins from 4 end at bin 23, short of the band's last bin 29, so the copy is refused.
    EXPECT_THROW(c.SetInputSpectrum(std::span(shared).first(20), 4), std::out_of_range);
    c.ResetInput();
    EXPECT_TRUE(c.IsInputSpectrumEmpty());
}

// ---- peak search ------------------------------------------------------------------------------

// A correlator whose correlation is a fixed array, to exercise the search alone.
class ScriptedCorrelator : public CorrelatorBase {
  public:
    explicit ScriptedCorrelator(std::vector<float> v, std::int32_t centre)
        : values(std::move(v)), centre_(centre) {}
    void SetInputSpectrum(std::span<const cfloat>, std::int32_t) override {}
    bool ProcessInput(std::span<const float>, std::int32_t, std::int32_t, bool, bool, bool) override {
        return true;
    }
    std::span<const cfloat> GetInputSpectrum(std::int32_t&, std::int32_t&) const override { return {}; }
    bool IsInputSpectrumEmpty() const override { return true; }
    std::int32_t GetCentre() const override { return centre_; }
    std::int32_t GetOutputLength(std::int32_t) const override { return std::int32_t(values.size()); }
    void Correlate(std::int32_t, std::span<float> out, std::int32_t length, bool flag, bool) override {
        lastFlag = flag;
        // The length must not exceed the number of stored values; GetOutputLength reports exactly
        // that number.
        std::copy(values.begin(), values.begin() + length, out.begin());
    }
    bool PrepareReferences(std::int32_t row, bool, bool) override {
        preparedRow = row;
        return true;
    }
    std::vector<float> values;
    std::int32_t preparedRow = -1;
    bool lastFlag = false;

  private:
    std::int32_t centre_;
};

// Lags count from the middle of the buffer, index 4 here, and the window is half open. In the
// second case lags -1 and 0 cover indices 3 and 4, so the energy is 1 + 9 = 10 and the 9s outside
// are ignored.
TEST(PeakSearch, WindowsTable) {
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int32_t lo, hi;
        std::int32_t lag;
        float value;
        float energy;
    };
    // The strongest value is chosen by its square but returned with its sign. An empty window is
    // legal and gives its own start as lag, with value and energy 0.
    const Case cases[] = {
        {"clamped to the whole correlation", {1, 0, 0, 0, 0, 0, 0, -2}, -10, 10, 3, -2.0f, 5.0f},
        {"window inside", {9, 0, 0, 1, -3, 0, 0, 9}, -1, 1, 0, -3.0f, 10.0f},
        {"tie of opposite signs: lower index", {0, 0, -4, 0, 4, 0, 0, 0}, -4, 4, -2, -4.0f, 32.0f},
        {"empty window", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 2, 2, 0.0f, 0.0f},
    };
    for (const auto& k : cases) {
        ScriptedCorrelator c(k.values, 4);
        float energy = 0.0f;
        const auto peak = c.SearchPeak(0, k.lo, k.hi, 2, true, {.energy = &energy});
        EXPECT_EQ(peak.lag, k.lag) << k.name;
        EXPECT_EQ(peak.value, k.value) << k.name;
        EXPECT_EQ(energy, k.energy) << k.name;
        EXPECT_EQ(c.preparedRow, 2) << k.name;
        EXPECT_TRUE(c.lastFlag) << k.name;
        // Searching the array directly must agree with the search that runs the correlation first.
        const auto again = c.SearchArray(k.values, k.lo, k.hi);
        EXPECT_EQ(again.lag, k.lag) << k.name;
        EXPECT_EQ(again.value, k.value) << k.name;
    }
}

TEST(PeakSearch, InvertedWindowIsRefused) {
    ScriptedCorrelator c(std::vector<float>(8, 1.0f), 4);
    float energy = 1.0f;
    CorrelationPeak strongest{7, 7.0f};
    // The message is compared as well as the type, because std::out_of_range is also a
    // std::logic_error and would be caught here.
    try {
        c.SearchPeak(0, 3, 2, 0, false, {.strongest = &strongest, .energy = &energy});
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "invalid range in correlator max search");
    }
    // The range is checked before any result is stored, so the caller's variables keep their old
    // values.
    EXPECT_EQ(energy, 1.0f);  // nothing written
    EXPECT_EQ(strongest.lag, 7);
    // Clamping can invert a window too: lags 5..9 lie beyond a length-8 correlation.
    EXPECT_THROW(c.SearchArray(c.values, 5, 9), std::logic_error);
}

TEST(PeakSearch, StrongestAndCentreCountFromTheCorrelatorCentre) {
    // Centre index 3 differs from the middle of the buffer (4).
    ScriptedCorrelator c({0, 6, 0, 2, 1, -6, 0, 0}, 3);
    CorrelationPeak strongest;
    float centre = 0.0f;
    // The window covers indices 4 to 7, while the strongest value is sought over the whole array.
    // That is how index 1 can win there although the window excludes it.
    const auto peak = c.SearchPeak(0, 0, 4, 0, false, {.strongest = &strongest, .centreValue = &centre});
    EXPECT_EQ(peak.lag, 1);  // index 5, lag from the middle
    EXPECT_EQ(peak.value, -6.0f);
    EXPECT_EQ(strongest.lag, -2);  // first of the equal squares, index 1, from centre 3
    EXPECT_EQ(strongest.value, 6.0f);
    EXPECT_EQ(centre, 2.0f);
    const auto s = c.Strongest(c.values);
    EXPECT_EQ(s.lag, -2);
}

TEST(PeakSearch, ExcerptIsTakenCircularly) {
    struct Case {
        const char* name;
        std::int32_t peakIndex;
        // The entries are buffer indices, not sample values; the check below looks them up in the
        // array.
        std::vector<float> expected;
    };
    // An excerpt of n values starts n / 2 before the peak. For n = 17 and peak 0 that is index -8,
    // which wraps to 0 and runs through the eight samples twice before ending on index 0 again.
    const Case cases[] = {
        {"start before the buffer", 0, {7, 0, 1}},
        {"inside", 4, {3, 4, 5}},
        {"end past the buffer", 7, {6, 7, 0}},
        {"seventeen values wrap twice", 0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0}},
    };
    for (const auto& k : cases) {
        std::vector<float> v(8);
        for (int i = 0; i < 8; ++i)
            v[std::size_t(i)] = float(i) * 0.01f;
        // The other samples stay at or below 0.07, so the peak position is beyond doubt.
        v[std::size_t(k.peakIndex)] = 100.0f;
        ScriptedCorrelator c(v, 4);
        std::vector<float> excerpt(k.expected.size(), -1.0f);
        c.SearchPeak(0, -4, 4, 0, false, {.excerpt = excerpt});
        for (std::size_t j = 0; j < excerpt.size(); ++j) {
            const auto idx = std::size_t(k.expected[j]);
            EXPECT_EQ(excerpt[j], v[idx]) << k.name << " at " << j;
        }
    }
}

}  // namespace
}  // namespace dsp
