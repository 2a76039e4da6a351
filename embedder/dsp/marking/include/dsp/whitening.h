#pragma once
// Whitening within the marked band: frames of 1024 samples at hop 512 under
// the sine window, every spectrum reduced to its phases inside the band (and
// optionally tilted) and cleared outside it, resynthesised by overlap-add.
// The carrier generation uses it to flatten random sequences.

#include "dsp/analysis_settings.h"
#include "dsp/band_params.h"
#include "dsp/frame.h"
#include "dsp/vec.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace dsp {

// Used on the core set-up's thread; one thread at a time. Errors:
// std::logic_error("Length must be > 1") for a band record whose block length
// is below 1; std::runtime_error("fft failed") from a transform.
class DecPCT {
  public:
    // The settings are read at construction.
    DecPCT(const AnalysisSettings& settings, const BandParams& band);
    ~DecPCT();
    DecPCT(const DecPCT&) = delete;
    DecPCT& operator=(const DecPCT&) = delete;

    // Replaces output with the whitened input: frames of frameLength samples
    // (the carrier generation passes 1024) over totalLength input samples;
    // output length (frameLength / 2) x (frames + 1). Input beyond its end
    // reads as 0.
    void whiten(const std::vector<float>& input, std::vector<float>& output, int frameLength,
                int totalLength);

    // The per-frame step on a packed half spectrum of n bins: zero outside
    // [lowBin, highBin), unit magnitude inside (zero bins stay zero), and
    // with mode bit 0 a linear tilt k / n over the band.
    void whitenSpectrum(vec::cfloat* spectrum, int n);

    int mode() const noexcept { return mode_; }
    int lowBin() const noexcept { return lowBin_; }
    int highBin() const noexcept { return highBin_; }

  private:
    WindowedFftFrame ownFrame_;
    int mode_;
    int lowBin_;
    int highBin_;
    std::unique_ptr<WindowedFftFrame> analysisFrame_;
    std::vector<float> tilt_;
    std::uint32_t tiltLength_ = 0;
};

}  // namespace dsp
