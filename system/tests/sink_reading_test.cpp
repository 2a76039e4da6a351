// How the road reads a device's sink: where the input came out, how long it passed unchanged, and
// which blocks after that are marked (the plug-in's delay late, within the marking's noise) or
// passed through, over sinks made to the shape the service gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "system/road.h"
#include "tools/embed_check.h"

namespace {

constexpr std::size_t kChunk = 64;
constexpr std::size_t kDelay = 3136;

struct Shape {
    std::size_t start = kChunk;    // sink frames before the input's first frame
    std::size_t unchanged = 5000;  // input frames passed through before the marking
    std::size_t passedFrom = 0;    // input frames [passedFrom, passedTo) pass through again
    std::size_t passedTo = 0;
    double noise = 1.0 / 30.0;  // a marked sample is the input's times 1 + u, |u| below this
};

std::vector<std::int32_t> Input() {
    std::vector<std::int32_t> wide;
    for (const std::int16_t v : tools::MusicLike(2.0, 2, 7))
        wide.push_back(std::int32_t(std::uint32_t(std::int32_t(v)) << 16));
    return wide;
}

// Silence, the input one chunk late until the marking, then the input the plug-in's delay later
// with noise (or, where the embedder fell behind, one chunk late again).
std::vector<std::int32_t> Sink(const std::vector<std::int32_t>& input, const Shape& shape) {
    const std::size_t frames = input.size() / 2;
    std::vector<std::int32_t> sink((shape.start + kDelay + frames) * 2, 0);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-shape.noise, shape.noise);
    for (std::size_t i = 0; i < shape.unchanged; ++i)
        for (std::size_t c = 0; c < 2; ++c)
            sink[(shape.start + i) * 2 + c] = input[i * 2 + c];
    for (std::size_t i = shape.unchanged; i < frames; ++i) {
        const std::size_t at = shape.start + kDelay + i;
        const bool passed = i >= shape.passedFrom && i < shape.passedTo;
        for (std::size_t c = 0; c < 2; ++c)
            sink[at * 2 + c] = passed ? input[(at - shape.start) * 2 + c]
                                      : std::int32_t(input[i * 2 + c] * (1.0 + noise(random)));
    }
    return sink;
}

TEST(SinkReading, FindsTheInputItsUnchangedStretchAndTheMarkedBlocks) {
    const std::vector<std::int32_t> input = Input();
    const std::size_t frames = input.size() / 2;
    struct Case {
        const char* what;
        Shape shape;
        std::size_t passed;
    };
    const Case cases[] = {
        {"marked from the switch on", {kChunk, 5000, 0, 0}, 0},
        {"late in the sink, a short unchanged stretch", {12345, 1100, 0, 0}, 0},
        {"the embedder behind for ten blocks", {kChunk, 5000, 5000 + 500 * kChunk, 5000 + 510 * kChunk}, 10},
    };
    for (const Case& c : cases) {
        const systemroad::SinkReading r = systemroad::ReadSink(Sink(input, c.shape), input, 10, 1234567);
        ASSERT_TRUE(r.sourceFound) << c.what;
        EXPECT_EQ(r.sourceStart, c.shape.start) << c.what;
        EXPECT_EQ(r.unchanged, c.shape.unchanged) << c.what;
        EXPECT_EQ(r.blocks, (frames - c.shape.unchanged) / kChunk) << c.what;
        EXPECT_EQ(r.passedBlocks, c.passed) << c.what;
        EXPECT_EQ(r.markedBlocks + r.passedBlocks, r.blocks) << c.what;
        // Uniform noise of a thirtieth: 20 log10(30) + 10 log10(3) dB.
        EXPECT_NEAR(r.snrDb, 34.3, 0.5) << c.what;
        EXPECT_FALSE(r.detection.found) << c.what << ": noise is no mark";
    }
}

TEST(SinkReading, InputThatNeverCameOutIsNotFound) {
    const std::vector<std::int32_t> input = Input();
    std::vector<std::int32_t> sink(input.size() + 2 * kDelay);
    for (std::size_t i = 0; i < input.size(); ++i)
        sink[2 * kDelay + i] = -input[i];
    EXPECT_FALSE(systemroad::ReadSink(sink, input, 10, 1234567).sourceFound);
}

}  // namespace
