#pragma once
// The carrier filter: restricts a signal to the marked band [lowBin, highBin) and flattens its
// spectrum there, frame by frame (1024 samples, or 1024 / D at a decimated rate, half-frame hop),
// the way the watermark's carriers are built. It owns the correlator that holds the detection
// references built through it.
//
// Threads: one thread at a time. Errors: transforms throw std::runtime_error("fft failed");
// correlator errors pass through.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/correlator.h"
#include "dsp/frame.h"

namespace dsp {

class CarrierFilter {
  public:
    using cfloat = std::complex<float>;

    // n: the correlator's window (decimated samples); fLo, fHi: band edges as fractions of the
    // full sample rate; d: decimation; lowBin, highBin: the band in bins of a 1024 / d frame;
    // d2, l: the correlator's full-rate and long length factors.
    CarrierFilter(std::int32_t n, double fLo, double fHi, std::int32_t d, std::int32_t lowBin,
                  std::int32_t highBin, std::int32_t d2, std::int32_t l);
    ~CarrierFilter();
    CarrierFilter(const CarrierFilter&) = delete;
    CarrierFilter& operator=(const CarrierFilter&) = delete;

    // Clears the spectrum outside [lowBin, highBin) and sets every non-zero bin inside to
    // magnitude 1; with ramp, bin k is then weighted by k / (sum of the band's bin indices).
    void BandPhaseOnly(std::span<cfloat> spectrum, bool ramp) const;

    // out = the band-limited, whitened input. decimatedIn: the input is at the decimated rate;
    // decimatedOut: the output is. Full rate in with either output, or both decimated.
    void Filter(std::vector<float>& out, std::span<const float> in, bool decimatedIn, bool decimatedOut);

    // out = the time signal synthesised from `frames` spectral frames of `perFrame` bins each
    // (frame i at values[i x perFrame]), at the decimated rate when `decimated` is set.
    void BuildReference(std::vector<float>& out, std::span<const cfloat> values, std::int32_t perFrame,
                        std::int32_t frames, bool decimated, bool ramp);

    // Hands count x N samples to the correlator as one pending reference.
    void AddReference(std::span<const float> samples, std::int32_t count);
    // Sizes the correlator's rows by the rate list, builds row `row` and forgets the pending
    // references. mode: build in the long band whatever the reference length.
    void FinaliseReferences(std::span<const double> rates, std::int32_t row, bool mode);

    CircCorrelator& Correlator() { return *correlator_; }
    const CircCorrelator& Correlator() const { return *correlator_; }
    std::int32_t LowBin() const { return lowBin_; }
    std::int32_t HighBin() const { return highBin_; }
    // The shared detection context widens the band of its own filter in place.
    void SetBins(std::int32_t lowBin, std::int32_t highBin) {
        lowBin_ = lowBin;
        highBin_ = highBin;
    }
    std::int32_t Window() const { return n_; }
    std::int32_t Decimation() const { return d_; }

  private:
    std::int32_t lowBin_;
    std::int32_t highBin_;
    std::int32_t n_;
    std::unique_ptr<CircCorrelator> correlator_;
    std::int32_t d_;
    std::unique_ptr<WindowedFftFrame> analysis_;
    std::unique_ptr<WindowedFftFrame> synthesis_;
    // Scratch sized on first use and kept, so later calls do not allocate.
    std::vector<float> frameIn_;
    std::vector<float> spectrum_;
    std::vector<float> frameOut_;
    // The previous call's frames, inputs and outputs, under the settings they were made with. The
    // detection buffer moves on by a block between calls, so most of a call's frames are frames of
    // the call before: the same input under the same settings gives the same output, and is taken
    // from here without its two transforms.
    struct FrameMemo {
        std::int32_t b = 0;
        std::int32_t c = 0;
        std::int32_t lowBin = 0;
        std::int32_t highBin = 0;
        std::size_t kept = 0;
        std::size_t count = 0;
        std::vector<float> in;   // count frames of L samples
        std::vector<float> out;  // count frames of Ls samples
    };
    FrameMemo memo_;
    FrameMemo next_;
    // The previous call's frame equal to frameIn_ under the current settings, or null.
    const float* RememberedFrame(const FrameMemo& key, std::ptrdiff_t hint) const;
    // frameOut_ = the band-limited, whitened frameIn_ (kept bins of the analysed spectrum).
    void FilterFrame(std::size_t analysed, std::size_t kept, std::size_t synthBins);
};

}  // namespace dsp
