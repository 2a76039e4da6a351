#include <cmath>
#include <cstdlib>

#include "system/road.h"

namespace systemroad {
namespace {

constexpr std::size_t kChannels = 2;
constexpr std::size_t kBlockFrames = 64;    // the processing library's chunk
constexpr std::size_t kPluginDelay = 3136;  // the plug-in's delay at 64 frames per chunk
// Of the input's start that must come out as they went in: the plug-in passes its input through
// until the embedder's first output, which comes its delay later.
constexpr std::size_t kMatchFrames = 1024;

// Equal up to the processing library's float samples, which keep 24 bits of a 32-bit value.
bool Same(std::int32_t a, std::int32_t b) {
    return std::llabs(std::int64_t{a} - b) <= 256;
}

// The device plays the input looped: the input frame under sink frame `frame`, `lag` frames late.
struct Aligned {
    const std::vector<std::int32_t>& sink;
    const std::vector<std::int32_t>& input;
    std::size_t inputFrames;

    std::int32_t In(std::size_t inputFrame, std::size_t channel) const {
        return input[(inputFrame % inputFrames) * kChannels + channel];
    }
    bool Through(std::size_t sinkFrame, std::size_t inputFrame) const {
        return Same(sink[sinkFrame * kChannels], In(inputFrame, 0)) &&
               Same(sink[sinkFrame * kChannels + 1], In(inputFrame, 1));
    }
};

bool FindSourceStart(const Aligned& a, SinkReading& r) {
    const std::size_t sinkFrames = a.sink.size() / kChannels;
    const std::size_t match = std::min(kMatchFrames, a.inputFrames);
    for (std::size_t s = 0; s + match <= sinkFrames; ++s) {
        std::size_t i = 0;
        while (i < match && a.Through(s + i, i))
            ++i;
        if (i == match) {
            r.sourceFound = true;
            r.sourceStart = s;
            return true;
        }
    }
    return false;
}

// From the first changed frame on, block by block: passed through (unchanged, one chunk late),
// or marked (within 10 dB of the input the plug-in's delay late). The blocks around a change
// between the two are neither.
void ReadBlocks(const Aligned& a, SinkReading& r) {
    const std::size_t sinkFrames = a.sink.size() / kChannels;
    double signal = 0.0, noise = 0.0;
    for (std::size_t in = r.unchanged; in + kBlockFrames <= a.inputFrames; in += kBlockFrames) {
        const std::size_t marked = r.sourceStart + kPluginDelay + in;
        if (marked + kBlockFrames > sinkFrames) break;
        ++r.blocks;
        bool through = true;
        double s = 0.0, d = 0.0;
        for (std::size_t f = 0; f < kBlockFrames; ++f) {
            through = through && a.Through(r.sourceStart + kPluginDelay + in + f, in + kPluginDelay + f);
            for (std::size_t c = 0; c < kChannels; ++c) {
                const double reference = a.In(in + f, c);
                const double difference = double(a.sink[(marked + f) * kChannels + c]) - reference;
                s += reference * reference;
                d += difference * difference;
            }
        }
        if (through) {
            ++r.passedBlocks;
        } else if (d > 0.0 && s > 0.0 && 10.0 * std::log10(s / d) > 10.0) {
            ++r.markedBlocks;
            signal += s;
            noise += d;
        }
    }
    r.snrDb = noise > 0.0 ? 10.0 * std::log10(signal / noise) : 0.0;
}

}  // namespace

SinkReading ReadSink(const std::vector<std::int32_t>& sink, const std::vector<std::int32_t>& input,
                     std::int32_t layerConfiguration, std::int32_t key) {
    SinkReading r;
    const Aligned a{sink, input, input.size() / kChannels};
    if (a.inputFrames == 0 || !FindSourceStart(a, r)) return r;
    const std::size_t sinkFrames = sink.size() / kChannels;
    while (r.unchanged < a.inputFrames && r.sourceStart + r.unchanged < sinkFrames &&
           a.Through(r.sourceStart + r.unchanged, r.unchanged))
        ++r.unchanged;
    ReadBlocks(a, r);
    // The detector hears the device's output from the input's first frame to its last marked one.
    const std::size_t end = std::min(sinkFrames, r.sourceStart + kPluginDelay + a.inputFrames);
    const std::vector<std::int32_t> heard(sink.begin() + std::ptrdiff_t(r.sourceStart * kChannels),
                                          sink.begin() + std::ptrdiff_t(end * kChannels));
    r.detection = tools::FindMarks(layerConfiguration, key, heard, std::int32_t(kChannels));
    return r;
}

}  // namespace systemroad
