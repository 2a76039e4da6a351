#pragma once
// Two-class content classifier of one channel: the spectral balance of six
// bands over the last 32 blocks, projected to three dimensions and scored by
// a mixture of three Gaussian components (one of class 1, two of class 2).
// Its result raises the marking while the audio belongs to class 1.

#include "dsp/vec.h"

#include <cstdint>
#include <vector>

namespace dsp {

// Plain record inside the channel state; used only by its channel's block
// step on the embedding thread. Never reset after construction.
struct ContentClassifier {
    static constexpr int kBands = 6;
    static constexpr int kRing = 32;
    static constexpr int kHistory = 64;

    ContentClassifier(int frameLength, std::int32_t sampleRate);

    // Adds one block: spectrum is the packed half spectrum of the block's
    // analysis frame (at least bin(10000) bins). No allocation.
    void update(const vec::cfloat* spectrum);
    // Probability of class 1 in [0, 1]; stores the centred features.
    float classify();

    // Mean of the 64-entry gain history.
    float gainHistoryMean() const noexcept { return gainHistorySum / kHistory; }
    // Drops the oldest entry and appends value.
    void pushGain(float value);
    // The block step's content gain c for the class probability h: 0 until
    // 16 blocks have been seen, then rises slowly (1/32 of the way above the
    // history mean) and falls at once. h enters the history only from the
    // 16th block on, so the history holds no probabilities of blocks whose
    // gain was forced to 0.
    float smoothedGain(float h);

    // bin(f) = int(N f / R + 0.5).
    int bin(float frequency) const noexcept;

    float floor = 1e-10f;
    std::uint8_t componentClass[3] = {1, 2, 2};
    std::int32_t frameLength;
    std::int32_t frameEnergyScale;
    std::int32_t sampleRate;
    float features[7] = {};
    std::int32_t ringIndex = 0;
    std::int32_t bandBins[7] = {};
    float energyRing[kBands][kRing];
    float levelRing[kBands][kRing] = {};
    std::vector<float> gainHistory;
    float gainHistorySum = 0.0f;
    std::uint32_t blocksSeen = 0;
    std::vector<float> power;
};

}  // namespace dsp
