/*
 * Estimates how strongly recent audio belongs to one of two content classes and turns that into a
 * slowly rising gain. Each spectrum adds one column of band energies to a ring, from which seven
 * features are derived. Those are centred, projected to three dimensions and scored by a
 * three-component Gaussian mixture. Per block the order is update, then classify, then
 * smoothedGain, because classify alters the features that update wrote.
 */
#include "dsp/content_classifier.h"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

// The fixed model (single-precision constants).
constexpr float kMu[7] = {-4.0739193f,  0.16359885f,  -7.19102859f, -16.2905521f,
                          -21.3132706f, -18.1450558f, 4.24278927f};
constexpr float kP[3][7] = {
    {0.0626157671f, 0.0858231336f, -0.0165659208f, -0.162793696f, 0.173270881f, 0.0402105041f, 0.160822466f},
    {0.00857070927f, -0.0313772559f, -0.0598271266f, 0.0238362122f, 0.234634265f, -0.227577746f,
     -0.0464724563f},
    {0.041033119f, -0.0570709631f, 0.00381841185f, -0.0996239558f, -0.020532513f, 0.00275076274f,
     -0.344906181f},
};
constexpr float kM[3][3] = {
    {-6.19052792f, -4.55238705e-14f, 1.03377708e-13f},
    {0.22249341f, -0.0701934844f, -0.404993266f},
    {0.488805622f, 0.0746838525f, 0.4309012f},
};
// Natural logs of the mixture weights: exp gives about 0.054, 0.488 and 0.458, which sum to 1.
constexpr float kW[3] = {-2.92373228f, -0.717853785f, -0.779862165f};
// Equals minus the log determinant of the matching kA matrix; for component 0 the determinant is
// about 1.843 and -ln of it is -0.611. Changing kA means recomputing this.
constexpr float kK[3] = {-0.611324608f, -0.234981641f, -0.363547653f};
constexpr float kA[3][3][3] = {
    {{0.632710695f, 0.361334205f, -0.0607826225f},
     {0.361334205f, 2.13911724f, 0.393522948f},
     {-0.0607826225f, 0.393522948f, 1.60771406f}},
    {{1.24310374f, -0.251294881f, -0.0419767648f},
     {-0.251294881f, 0.957563698f, 0.125300974f},
     {-0.0419767648f, 0.125300974f, 1.13861275f}},
    {{1.03996706f, 0.233518541f, 0.159726277f},
     {0.233518541f, 1.15212226f, -0.0705677494f},
     {0.159726277f, -0.0705677494f, 1.29259408f}},
};

}  // namespace

ContentClassifier::ContentClassifier(int frameLength_, std::int32_t sampleRate_)
    : frameLength(frameLength_),
      frameEnergyScale(frameLength_ * frameLength_),
      sampleRate(sampleRate_),
      gainHistory(kHistory, 0.0f) {
    // The ring starts as silence at the floor, so the statistics are defined from the first block
    // on.
    for (auto& band : energyRing) {
        std::fill(std::begin(band), std::end(band), floor);
    }
    const float edges[7] = {50, 200, 1000, 3000, 4000, 5000, 10000};
    for (int b = 0; b < 7; ++b) {
        bandBins[b] = bin(edges[b]);
    }
    // Bins above the last edge are never summed, so the power buffer stops there.
    power.assign(static_cast<std::size_t>(bandBins[6]), 0.0f);
}

int ContentClassifier::bin(float frequency) const noexcept {
    return static_cast<int>(static_cast<float>(frameLength) * frequency / static_cast<float>(sampleRate) +
                            0.5f);
}

void ContentClassifier::update(const vec::cfloat* spectrum) {
    vec::powerSpectrum(spectrum, power.data(), power.size());
    const auto scale = static_cast<float>(frameEnergyScale);
    for (int b = 0; b < kBands; ++b) {
        const float e =
            vec::sum(power.data() + bandBins[b], static_cast<std::size_t>(bandBins[b + 1] - bandBins[b]));
        // The floor keeps every energy above zero, so the log10 below stays finite for digital
        // silence.
        energyRing[b][ringIndex] = e / scale + floor;
    }
    ringIndex = (ringIndex + 1) % kRing;
    blocksSeen = std::min<std::uint32_t>(blocksSeen + 1, kRing);

    double total = 0.0;
    for (const auto& band : energyRing) {
        for (float e : band) {
            total += e;
        }
    }
    // One mean over all bands and blocks is the 0 dB reference, so overall loudness largely
    // cancels out. It moves with each block, which is why the whole level ring is recomputed.
    const auto mean = static_cast<float>(total / (kBands * kRing));
    for (int b = 0; b < kBands; ++b) {
        double acc = 0.0;
        for (int t = 0; t < kRing; ++t) {
            levelRing[b][t] = 10.0f * std::log10(energyRing[b][t] / mean);
            acc += levelRing[b][t];
        }
        features[b] = static_cast<float>(acc / kRing);
    }
    float a[kRing];
    double aMean = 0.0;
    for (int t = 0; t < kRing; ++t) {
        float s = 0.0f;
        for (int b = 0; b < kBands; ++b) {
            s += levelRing[b][t];
        }
        a[t] = s / kBands;
        aMean += a[t];
    }
    aMean /= kRing;
    double var = 0.0;
    for (float v : a) {
        var += (v - aMean) * (v - aMean);
    }
    // Sample standard deviation over time of the band-averaged level. It does not depend on the
    // order of the slots, so the ring needs no unrolling.
    features[6] = static_cast<float>(std::sqrt(var / (kRing - 1)));
}

// Centres the features in place, so a second call without a new update would subtract the means
// twice.
float ContentClassifier::classify() {
    for (int i = 0; i < 7; ++i) {
        features[i] -= kMu[i];
    }
    float y[3];
    for (int r = 0; r < 3; ++r) {
        float s = 0.0f;
        for (int i = 0; i < 7; ++i) {
            s += kP[r][i] * features[i];
        }
        y[r] = s;
    }
    double score[2] = {0.0, 0.0};
    for (int c = 0; c < 3; ++c) {
        float d[3];
        for (int r = 0; r < 3; ++r) {
            d[r] = y[r] - kM[c][r];
        }
        double q = 0.0;
        for (int r = 0; r < 3; ++r) {
            for (int s = 0; s < 3; ++s) {
                q += static_cast<double>(d[r]) * kA[c][r][s] * d[s];
            }
        }
        // Log density plus log weight, summed before the exponential; the constant common to all
        // components is left out since it cancels in the ratio.
        const double v = std::exp(-0.5 * q - 0.5 * kK[c] + kW[c]);
        score[componentClass[c] - 1] += v;
    }
    // Share of class 1 in the total. If both scores underflow to 0, the small constant makes the
    // result 0 instead of NaN.
    return static_cast<float>(score[0] / (score[0] + score[1] + 1e-10));
}

// Returns 0 and records nothing until 16 blocks have been seen, so early estimates do not enter
// the history.
float ContentClassifier::smoothedGain(float h) {
    if (blocksSeen < 16) {
        return 0.0f;
    }
    const float mean = gainHistoryMean();
    // Rises are damped and falls pass at once: with a mean of 0.2, an input of 0.84 gives 0.2 +
    // 0.64 / 32 = 0.22, while 0.1 gives 0.1. The history then takes the raw value, not the damped
    // one.
    const float c = h > mean ? mean + (h - mean) / 32.0f : h;
    pushGain(h);
    return c;
}

void ContentClassifier::pushGain(float value) {
    std::rotate(gainHistory.begin(), gainHistory.begin() + 1, gainHistory.end());
    gainHistory.back() = value;
    double s = 0.0;
    for (float g : gainHistory) {
        s += g;
    }
    gainHistorySum = static_cast<float>(s);
}

}  // namespace dsp
