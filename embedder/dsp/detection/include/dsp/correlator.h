#pragma once
// Band-limited circular cross-correlation of one input block with a bank of reference sequences,
// through real FFTs, and the peak search over a correlation. The carrier filter owns one
// correlator and fills its references; the detectors drive it directly; the shared detection
// context lets several correlators reuse one full-rate input spectrum.
//
// Threads: one correlator is used by one thread at a time (set-up, then the embedding thread).
// Errors: a failing transform throws std::runtime_error("fft failed"); a row or column that does
// not exist throws std::out_of_range; an inverted search window throws
// std::logic_error("invalid range in correlator max search").

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dsp {

class Fft;

// Strongest entry of a correlation: lag from a centre index and signed value.
struct CorrelationPeak {
    std::int32_t lag = 0;
    float value = 0.0f;
};

// What a full peak search may report beyond the peak itself; every member is optional.
struct PeakSearchExtras {
    CorrelationPeak* strongest = nullptr;  // strongest entry of the whole correlation, lag from GetCentre()
    float* centreValue = nullptr;          // the entry at GetCentre()
    float* energy = nullptr;               // sum of squares of the searched window, added to
    std::span<float> excerpt{};            // values around the peak, taken circularly
};

class CorrelatorBase {
  public:
    using cfloat = std::complex<float>;

    virtual ~CorrelatorBase();

    // Full-rate input spectrum = the given bins from the correlator's own full-rate band on;
    // `firstBin` is the bin index of spectrum[0].
    virtual void SetInputSpectrum(std::span<const cfloat> spectrum, std::int32_t firstBin) = 0;
    // Transforms `length` samples for row `row` (once per block unless forced) and prepares the
    // row; returns what PrepareReferences returns. mode: references were built with the long band.
    virtual bool ProcessInput(std::span<const float> samples, std::int32_t length, std::int32_t row,
                              bool mode, bool fullRateOff, bool force) = 0;
    // The full-rate input spectrum and its band [lo, hi).
    virtual std::span<const cfloat> GetInputSpectrum(std::int32_t& lo, std::int32_t& hi) const = 0;
    virtual bool IsInputSpectrumEmpty() const = 0;
    // Index of lag 0 in a base-length correlation.
    virtual std::int32_t GetCentre() const = 0;
    // Correlation length of a row.
    virtual std::int32_t GetOutputLength(std::int32_t row) const = 0;
    // out[0 .. length) = circular correlation of the current input with reference (current row,
    // column); lag j at index length/2 + j. plain: products in a plain loop (same numbers).
    virtual void Correlate(std::int32_t column, std::span<float> out, std::int32_t length, bool fullRateOff,
                           bool plain) = 0;
    // Builds the missing reference spectra of `row` and makes it current; with enable false only
    // makes row 0 current. Returns enable.
    virtual bool PrepareReferences(std::int32_t row, bool enable, bool mode) = 0;

    // Full peak search: correlates `column` of `row` into the output buffer and returns the
    // strongest entry with lag in [lo, hi) (lags from the middle of the correlation, the window
    // clamped to it). computeFlag is passed to Correlate as its full-rate-off flag. An excerpt
    // longer than the correlation wraps around it more than once.
    CorrelationPeak SearchPeak(std::int32_t column, std::int32_t lo, std::int32_t hi, std::int32_t row,
                               bool computeFlag, const PeakSearchExtras& extras = {});
    // The same window search on a caller's correlation of data.size() values.
    CorrelationPeak SearchArray(std::span<const float> data, std::int32_t lo, std::int32_t hi,
                                float* energy = nullptr) const;
    // First entry with the greatest square; its lag counts from GetCentre().
    CorrelationPeak Strongest(std::span<const float> data) const;

    // The buffer SearchPeak correlates into (callers may let Correlate write into it too).
    std::vector<float>& Output() { return output_; }

  protected:
    std::vector<float> output_;
};

// The only correlator: references and input are kept as band spectra of up to three transform
// lengths: the base length N, lengthFull = N x d2 (full rate) and lengthLong = N x l.
class CircCorrelator final : public CorrelatorBase {
  public:
    // fLo, fHi: band edges as fractions of the full sample rate; fullLength: the full-rate length
    // (N x d); d: decimation used for the base bins; d2, l: factors of the other two lengths (a
    // factor below 2 leaves that transform out). `ignored` is carried for the caller's layout.
    CircCorrelator(std::int32_t n, double fLo, double fHi, std::int32_t ignored, std::int32_t fullLength,
                   std::int32_t d, std::int32_t d2, std::int32_t l);
    ~CircCorrelator() override;

    void SetInputSpectrum(std::span<const cfloat> spectrum, std::int32_t firstBin) override;
    bool ProcessInput(std::span<const float> samples, std::int32_t length, std::int32_t row, bool mode,
                      bool fullRateOff, bool force) override;
    std::span<const cfloat> GetInputSpectrum(std::int32_t& lo, std::int32_t& hi) const override;
    bool IsInputSpectrumEmpty() const override { return inputFull_.empty(); }
    std::int32_t GetCentre() const override { return n_ / 2; }
    std::int32_t GetOutputLength(std::int32_t row) const override;
    void Correlate(std::int32_t column, std::span<float> out, std::int32_t length, bool fullRateOff,
                   bool plain) override;
    bool PrepareReferences(std::int32_t row, bool enable, bool mode) override;

    // Appends a copy of one reference (its length selects the transform at the build).
    void AddReference(std::span<const float> samples);
    // Rows follow the rate list (see the source for the append rule); new rows get one column per
    // pending reference.
    void SetRates(std::span<const double> rates);
    // Forgets the pending references (after a row is finalised).
    void ClearPendingReferences() { pending_.clear(); }
    // Start of a block or search: nothing transformed yet.
    void ResetInput();

    std::int32_t BandWidth() const { return hiBin_ - loBin_; }
    // Columns of row 0, 0 without rows.
    std::int32_t ReferenceCount() const;
    // Whether row `row` exists and its first column has no spectrum yet.
    bool IsRowEmpty(std::int32_t row) const;
    std::int32_t FftCount() const { return fftCount_; }
    std::int32_t GetN() const { return n_; }
    std::int32_t LoBin() const { return loBin_; }
    std::int32_t HiBin() const { return hiBin_; }
    std::int32_t LoFull() const { return loFull_; }
    std::int32_t HiFull() const { return hiFull_; }
    std::int32_t LoLong() const { return loLong_; }
    std::int32_t HiLong() const { return hiLong_; }
    std::int32_t LengthFull() const { return lengthFull_; }
    std::int32_t LengthLong() const { return lengthLong_; }
    std::int32_t CurrentRow() const { return currentRow_; }
    std::int32_t RowCount() const { return static_cast<std::int32_t>(rates_.size()); }
    // The shared detection context widens the full-rate band of its correlator in place.
    void SetFullBand(std::int32_t lo, std::int32_t hi) {
        loFull_ = lo;
        hiFull_ = hi;
    }

  private:
    struct Transform {
        std::int32_t lo;
        std::int32_t hi;
        Fft* fft;
        std::vector<cfloat>* input;
    };
    Transform Select(std::int32_t length, bool fullRateOff);
    void BuildReferences(std::int32_t row, bool mode);

    std::vector<cfloat> work_;  // L/2 + 1 bins of the last transform
    std::int32_t n_;
    std::int32_t loBin_;
    std::int32_t hiBin_;
    std::vector<std::vector<float>> pending_;
    std::vector<std::vector<std::vector<cfloat>>> references_;  // row, column, conjugated band bins
    std::vector<cfloat> inputBase_;
    std::vector<cfloat> inputFull_;
    std::vector<cfloat> inputLong_;
    std::int32_t currentRow_ = 0;
    bool inputProcessed_ = false;
    std::int32_t lengthFull_;
    std::int32_t lengthLong_;
    std::unique_ptr<Fft> fftBase_;
    std::unique_ptr<Fft> fftFull_;
    std::unique_ptr<Fft> fftLong_;
    std::int32_t fftCount_ = 0;
    std::int32_t loFull_;
    std::int32_t hiFull_;
    std::int32_t loLong_;
    std::int32_t hiLong_;
    std::vector<double> rates_;
    std::vector<float> scratch_;  // rotated or resampled reference, spectrum of a correlation
    std::vector<cfloat> product_;
};

}  // namespace dsp
