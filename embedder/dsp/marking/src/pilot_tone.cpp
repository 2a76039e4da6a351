/*
 * Adds one or two steady sine tones to overlapping frames, at a level tied to the masking
 * thresholds around each tone. The tones are tabulated once, already windowed, so that
 * overlap-adding consecutive frames restores an unbroken sine. A counter per tone picks the table
 * slice for each frame and has to advance once per frame, whether or not the tone is added.
 */
#include "dsp/pilot_tone.h"

#include <algorithm>
#include <cmath>

namespace dsp {

PilotTone::PilotTone(float sampleRate_, int frameLength_)
    : sampleRate(sampleRate_), frameLength(frameLength_) {}

void PilotTone::setUp(std::int32_t pilotType, float strength, float quality) {
    strengthFactor = strength * 0.01f;
    frequencies.clear();
    segments.clear();
    double d = 8.0;
    switch (pilotType) {
        case 2:
            frequencies = {8613.28125, 6890.625};
            segments = {4, 2};
            break;
        case 3:
            frequencies = {9000.0};
            segments = {1};
            break;
        case 4:
            frequencies = {4521.97265625, 5167.96875};
            segments = {32, 32};
            // Here the reference moves with quality and meets it at 10, so the factor reaches 1
            // there; a quality of 6 gives d = 8.5 and -7.5 dB.
            d = 0.375 * quality + 6.25;
            break;
        default:
            frequencies = {8613.28125};
            segments = {4};
            break;
    }
    // Costs 3 dB for each quality step below d and never exceeds 1: quality 6 with d = 8 gives -6
    // dB, about 0.5.
    qualityFactor = static_cast<float>(std::pow(10.0, std::min(0.0, 3.0 * (quality - d)) / 20.0));

    const int n = frameLength;
    const int half = n / 2;
    const std::size_t tones = frequencies.size();
    toneBins.assign(tones, 0);
    evenFrames.assign(tones, {});
    oddFrames.assign(tones, {});
    frameCounter.assign(tones, 0);
    for (std::size_t t = 0; t < tones; ++t) {
        const double f = frequencies[t];
        const int s = segments[t];
        const auto len = static_cast<std::size_t>(s) * static_cast<std::size_t>(n);
        std::vector<double> sine(len);
        for (std::size_t i = 0; i < len; ++i) {
            sine[i] = std::sin(2.0 * M_PI * f / sampleRate * static_cast<double>(i));
        }
        // Nearest bin: 9000 Hz at 48000 Hz with 1024 samples gives bin 192.
        toneBins[t] = static_cast<std::int32_t>(f / sampleRate * n + 0.5);
        auto& even = evenFrames[t];
        auto& odd = oddFrames[t];
        even.assign(len, 0.0f);
        if (s >= 2) {
            odd.assign(len, 0.0f);
        }
        // Frames advance by half a length. Even tables start on a segment boundary, odd ones half
        // a frame later. The falling part of one and the rising part of the next cover the same
        // sine samples with weights 1 - g and g, which add up to 1.
        for (int k = 0; k < s; ++k) {
            const auto base = static_cast<std::size_t>(k) * static_cast<std::size_t>(n);
            // The last odd frame wraps to the first segment, so the tone is seamless if the s
            // segments hold a whole number of cycles.
            const auto next = static_cast<std::size_t>((k + 1) % s) * static_cast<std::size_t>(n);
            for (int j = 0; j < half; ++j) {
                const double sj = std::sin(M_PI * j / n);
                const double g = sj * sj;
                const auto uj = static_cast<std::size_t>(j);
                const auto uh = static_cast<std::size_t>(half);
                even[base + uj] = static_cast<float>(g * sine[base + uj]);
                even[base + uh + uj] = static_cast<float>((1.0 - g) * sine[base + uh + uj]);
                if (s >= 2) {
                    odd[base + uj] = static_cast<float>(g * sine[base + uh + uj]);
                    odd[base + uh + uj] = static_cast<float>((1.0 - g) * sine[next + uj]);
                }
            }
        }
    }
}

void PilotTone::apply(float* frame, const std::vector<float>& thresholds, bool add) {
    const std::size_t tones = frequencies.size();
    if (add) {
        for (std::size_t t = 0; t < tones; ++t) {
            const int e = frameCounter[t];
            const auto& table = (e % 2 == 1) ? oddFrames[t] : evenFrames[t];
            const auto b = static_cast<std::size_t>(toneBins[t]);
            // The lowest of three neighbouring thresholds is taken, so the tone respects the
            // strictest. The tone's bin needs a neighbour on both sides within thresholds.
            const float level = std::min({thresholds[b - 1], thresholds[b], thresholds[b + 1]});
            const float a = strengthFactor * qualityFactor * level;
            // With 4 segments the counter runs from 0 to 7; 5 picks the odd table at segment 2.
            const float* src =
                table.data() + static_cast<std::size_t>(frameLength) * static_cast<std::size_t>(e / 2);
            for (int i = 0; i < frameLength; ++i) {
                frame[i] += a * src[i];
            }
        }
    }
    for (std::size_t t = 0; t < tones; ++t) {
        frameCounter[t] += 1;
        // Wraps after two half-frame steps per segment. A tone with one segment stays at 0, since
        // it has no odd table.
        if (frameCounter[t] >= 2 * segments[t] || segments[t] <= 1) {
            frameCounter[t] = 0;
        }
    }
}

}  // namespace dsp
