#pragma once
// The psycho-acoustic quality model of one channel: from the packed half
// spectrum of each 1024-sample analysis frame it derives a masking threshold
// per bin and, for every bin of the marked band, the largest phase rotation
// whose difference signal stays at that threshold.

#include "dsp/vec.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace dsp {

// Plain record owned by one channel state and used only by that channel's
// block step on the embedding thread (no lock). Powers are |X|^2 of the
// unscaled forward transform; thresholds are amplitudes; phase limits are
// radians. A bin whose rotation is never audible carries kUnlimited.
//
// Errors (std::logic_error): "Quality level not in allowed range" for a
// quality outside [0, 12]; "Quality model band above the modelled bins" when
// bin(highFreq) exceeds the modelled bins; "Quality model band is empty" when
// bin(lowFreq) is negative or not below bin(highFreq). A refused set-up leaves
// the record as it was.
struct PctPsycho {
    // Phase limit of a bin that any rotation leaves below the threshold.
    static constexpr float kUnlimited = std::numeric_limits<float>::infinity();

    PctPsycho(int fftSize, float sampleRate, float lowFreq, float highFreq, bool fillHoles, float quality,
              int modelType, float maxFreq = 15000.0f);

    // Rebuilds every derived value and vector, then sets the quality level.
    void setUp(float lowFreq, float highFreq, bool fillHoles, float maxFreq, float quality, int modelType);
    // Moves every masking threshold by 3 dB per step (10 gives the nominal
    // threshold); the model's memory is kept.
    void setQuality(float value);

    // One call per block. spectrum: fftSize/2 + 1 bins, raised in place where
    // holes are filled. thresholdOut receives the per-bin threshold.
    // Allocates nothing: scratch vectors are sized at set-up.
    const std::vector<float>& calcSpec(vec::cfloat* spectrum, int channelCount,
                                       std::vector<float>& thresholdOut);

    // bin(f) = integer part of fftSize * f / sampleRate + 0.5.
    int bin(float frequency) const noexcept;

    float sampleRate;
    std::int32_t fftSize;
    std::int32_t bandBins = 0;
    float lowFreq;
    float highFreq;
    std::int32_t lowBin = 0;
    std::int32_t highBin = 0;
    std::int32_t regionBins[6] = {};
    std::int32_t transientRatio = 10;
    float prevRegionEnergy[5] = {1, 1, 1, 1, 1};
    std::int32_t prevTransient = 0;
    std::int32_t transient = 0;
    std::int32_t periodicityBins[3] = {};
    std::int32_t maxLag = 0;
    std::vector<std::int32_t> bandWidths;
    std::vector<float> bandCentres;
    std::vector<float> invBandWidths;
    std::vector<float> quietThreshold;
    std::uint8_t fillHoles;
    float floorPower;
    std::vector<float> erbWeight;
    float tonalLevel = 0;
    std::vector<float> tonalGain;
    float maskOffsetLevel = 0;
    std::vector<float> maskOffset;
    float fillLevel;
    float shortTime = 0.008f;
    std::vector<float> smoothPower;
    float longTime;
    std::vector<float> slowPower;
    float peakRatio;
    std::int32_t peakSpan;
    float upSlope = 0.1f;
    float downSlope = 0.01f;
    float periodicityFloor = 0.15f;
    float quality = 0;
    std::vector<float> threshold;
    std::vector<float> phaseLimit;
    std::int32_t modelType;
    std::uint8_t tonalCounting = 0;
    std::vector<float> scratch;

    // The masking gain g of the periodicity measure for a spectrum: 0.5 for a
    // strongly harmonic one up to 0.5 / periodicityFloor.
    float periodicityGain(const vec::cfloat* spectrum) const;

  private:
    void applyTonalPeaks(std::vector<float>& masker, int channelCount) const;

    // Per-call work vectors, sized at set-up so that a block allocates nothing.
    std::vector<float> power_;
    std::vector<float> masker_;
    std::vector<float> bandSum_;
    std::vector<float> bandThreshold_;
    std::vector<std::int32_t> holes_;
    std::vector<double> smoothing_;  // per band
    std::vector<float> magnitude_;   // per bin, |spectrum| in the marked band
};

}  // namespace dsp
