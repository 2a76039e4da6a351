#pragma once
// The pilot: one or two steady sine tones added to every resynthesised frame
// at a level tied to the local masking threshold. Each tone is a loop of
// whole sine periods cut into Hann-windowed frames at 512-sample offsets, so
// the overlap-add of consecutive frames is a continuous tone.

#include <cstdint>
#include <vector>

namespace dsp {

// Plain record inside the channel state; used only by its channel's block
// step on the embedding thread. Tables are read-only after set-up.
struct PilotTone {
    PilotTone(float sampleRate, int frameLength);

    // Tones of the pilot type (1 to 4; any other value is type 1), strength
    // 0 to 1 and the quality level. The level is full at and above quality d
    // and 3 dB lower for every quality step below it.
    void setUp(std::int32_t pilotType, float strength, float quality);

    // Adds this frame's pilot to frame (frameLength floats) when add is set,
    // using the amplitude thresholds around each tone's bin, then advances
    // every tone's frame counter (whether or not add is set).
    // thresholds must cover bin + 1 of every tone. No allocation.
    void apply(float* frame, const std::vector<float>& thresholds, bool add);

    float sampleRate;
    std::int32_t frameLength;
    std::vector<std::int32_t> toneBins;
    std::vector<std::vector<float>> evenFrames;
    std::vector<std::vector<float>> oddFrames;
    std::vector<std::int32_t> segments;
    std::vector<std::int32_t> frameCounter;
    float qualityFactor = 1.0f;
    float strengthFactor = 0.0f;
    std::vector<double> frequencies;
};

}  // namespace dsp
