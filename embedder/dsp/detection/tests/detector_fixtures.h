#pragma once
// Fixtures the detector tests share: the detectors' band geometry, seeded noise, scripted coarse
// peaks and a probe that opens the base fields a scripted case sets and reads.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/band_params.h"
#include "dsp/detector.h"

namespace dsp::test {

// A band with a detector: 16384-sample blocks, window 4096, hop 2048 (full-rate samples).
inline BandParams DetectorBand(float low, float high, std::int32_t rateFlag, std::int32_t layers = 1) {
    BandParams b;
    b.bandLow = low;
    b.bandHigh = high;
    b.blockLength = 16384;
    b.detectionWindow = 4096;
    b.detectionHop = 2048;
    b.rateFlag = rateFlag;
    b.layerCount = layers;
    return b;
}

// n uniform values in [-1, 1), the same for the same seed.
inline std::vector<float> Noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(gen);
    return v;
}

// A coarse peak as a search would hand it to the lock state machine.
inline Detector::Candidate Peak(std::int32_t lag, float strength, std::int32_t window = 0) {
    Detector::Candidate c;
    c.window = window;
    c.lag = lag;
    c.strength = strength;
    return c;
}

// Opens the base fields the scripted cases set and read.
template <typename D>
struct Exposed : D {
    using D::blockNum;
    using D::D;
    using D::hopIndex;
    using D::IsPeakPositive;
    using D::offset;
    using D::S0;
    using D::strength;
    using D::SyncingOnGoing;
    using D::testIsValid;
    using D::tracker;
};

}  // namespace dsp::test
