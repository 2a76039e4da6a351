#pragma once
// Signal activity in the marked band, for the cyclic detector in multi-layer mode: the analyser
// measures one block's band level as a clipped mean magnitude of a tapered spectrum (noise-like
// spectra full of small peaks count as almost silent); the gate keeps a short moving window of
// these levels and a saturating miss counter and says whether signal is present.
//
// Threads: the embedding thread only, through its detector. Errors: "fft failed" propagates.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/analysis_settings.h"
#include "dsp/band_params.h"
#include "dsp/fft.h"
#include "dsp/vec.h"

namespace dsp {

class ActivityAnalyser {
  public:
    // The settings and the band's edges and pilot type are read at construction. scale
    // multiplies the band bins (the gate passes 1.0); levelDivisor divides the level (the channel
    // count). A settings record that is not enabled, or has no peak limit, disables the analyser.
    ActivityAnalyser(const AnalysisSettings& settings, const BandParams& band, double scale,
                     std::uint32_t levelDivisor);

    // Updates the level from the first TransformLength() values of block (missing values are 0).
    void Analyse(std::span<const float> block);

    float Level() const { return level_; }
    bool Enabled() const { return fft_ != nullptr; }
    std::uint32_t TaperLength() const { return taper_; }
    std::uint32_t TransformLength() const { return length_; }
    std::int32_t LowBin() const { return lowBin_; }
    std::int32_t HighBin() const { return highBin_; }
    const std::vector<float>& RisingTaper() const { return rising_; }
    const std::vector<float>& FallingTaper() const { return falling_; }

  private:
    std::uint32_t taper_ = 0;
    std::uint32_t length_ = 0;
    std::unique_ptr<Fft> fft_;
    std::int32_t lowBin_ = 0;
    std::int32_t highBin_ = 0;
    std::vector<float> rising_;
    std::vector<float> falling_;  // only with a pilot tone
    std::vector<vec::cfloat> spectrum_;
    std::uint32_t divisor_;
    float level_ = 0.0001f;
    std::vector<float> tapered_;
    std::vector<float> magnitudes_;
};

class ActivityGate {
  public:
    // Enabled when the band has more than one layer; the analyser's settings are the multi-layer
    // variant then, the plain defaults otherwise.
    ActivityGate(const BandParams& band, std::uint32_t levelDivisor);
    ActivityGate(const ActivityGate&) = delete;
    ActivityGate& operator=(const ActivityGate&) = delete;

    // Pushes the block's level (0 without the analyse flag) into the window and returns whether
    // signal is present; a disabled gate returns its stored flag and does nothing else.
    bool Update(std::span<const float> block, bool analyse);
    // One more miss, saturating at the limit.
    void Count();
    void ResetCount() { counter_ = 0; }
    // 2 when enabled and the window's mean is above 0.00114, else 1.
    int LevelClass() const;
    bool Present() const { return present_; }

    bool Enabled() const { return enabled_; }
    std::uint32_t Counter() const { return counter_; }
    std::int32_t Limit() const { return limit_; }
    float Mean() const { return mean_; }
    std::size_t WindowLength() const { return window_.size(); }
    const ActivityAnalyser& Analyser() const { return analyser_; }

  private:
    bool enabled_;
    AnalysisSettings settings_;
    bool present_ = true;
    ActivityAnalyser analyser_;
    std::vector<float> window_;
    std::uint32_t counter_ = 0;
    std::int32_t limit_;
    float mean_ = 0.0f;
};

}  // namespace dsp
