#pragma once
// Carrier generation: every symbol value gets its own key-seeded noise
// sequence, turned into one 513-bin-limited spectrum per 512-frame block for
// the marking (symbol embedding table) and one for the detector. Runs once
// per core creation, on the creating thread; nothing here runs per block.

#include "dsp/analysis_settings.h"
#include "dsp/band_params.h"
#include "dsp/carrier_filter.h"
#include "dsp/random.h"
#include "dsp/vec.h"
#include "dsp/whitening.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dsp {

// Fills out[0 .. length) with length / segmentLength segments of noise, each
// the inverse transform of a flat-magnitude spectrum with uniformly random
// phases (no DC, no Nyquist bin); each segment draws segmentLength / 2 - 1
// values of the generator. Throws std::logic_error("block length has be
// integer multiple of fft length") when segmentLength does not divide
// length, std::runtime_error("fft failed") from a transform.
void RandomPhaseNoise(std::int32_t length, std::int32_t segmentLength, AudioMathTools::Random& generator,
                      float* out);

// The carriers of one core, built on the caller's stack and read by the
// carrier set-up. Tables are bit-identical for the same key, band and rate.
class CarrierPattern {
  public:
    CarrierPattern();
    ~CarrierPattern();
    CarrierPattern(const CarrierPattern&) = delete;
    CarrierPattern& operator=(const CarrierPattern&) = delete;

    // Fills both tables: carrierCount sets of blocksPerCarrier spectra of
    // binCount() values. generator carries the base seed (SeedFromKey done);
    // rateFlag 1 single rate, 2 dual rate; specialIndex is the carrier
    // seeded like the common sequence. Throws std::logic_error("Length must
    // be > 1") for a block length below 1, the noise generator's errors and
    // "fft failed".
    void Build(const BandParams& band, std::int32_t segmentLength, std::int32_t carrierCount,
               double sampleRate, AudioMathTools::Random& generator, std::int32_t blocksPerCarrier,
               std::int32_t rateFlag, std::int32_t specialIndex);

    // H = min(513, trunc(bandHigh / rate x 1024 + 0.5)).
    static std::int32_t BinCount(float bandHigh, float sampleRate) noexcept;

    std::int32_t blocksPerCarrier() const noexcept { return blocksPerCarrier_; }
    std::int32_t carrierCount() const noexcept { return carrierCount_; }
    std::int32_t binCount() const noexcept { return binCount_; }
    // Carrier set k, block i: binCount() complex values each.
    std::span<const vec::cfloat> Marking(std::int32_t k, std::int32_t i) const;
    std::span<const vec::cfloat> Detection(std::int32_t k, std::int32_t i) const;

  private:
    std::int32_t blocksPerCarrier_ = 0;
    std::int32_t carrierCount_ = 0;
    AnalysisSettings settings_{true};
    std::unique_ptr<DecPCT> whitening_;
    std::unique_ptr<CarrierFilter> filter_;
    std::int32_t binCount_ = 0;
    // [k][i], binCount_ values each.
    std::vector<std::vector<std::vector<vec::cfloat>>> marking_;
    std::vector<std::vector<std::vector<vec::cfloat>>> detection_;
};

}  // namespace dsp
