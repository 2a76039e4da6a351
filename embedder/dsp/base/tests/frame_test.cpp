/*
 * Tests a frame that windows a block and transforms it, from its sizes up to a complete
 * overlap-add chain. The frame length follows from the decimation, and the window, the bin mapping
 * and the FFT follow from that length. Later tests build on this: the forward and inverse calls
 * each apply the window once, and overlapping the results at half a frame restores the signal.
 * Replacing and copying frames are checked for which object owns the FFT.
 */
#include "dsp/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using dsp::WindowedFftFrame;

TEST(FrameWindow, LengthsAndSymmetricSineWindow) {
    struct Case {
        int decimation;
        int length;
        int half;
    };
    // The length is 1024 divided by the decimation, rounded down, and the half length is rounded
    // down again: 3 gives 341 and then 170.
    const Case cases[] = {{1, 1024, 512}, {2, 512, 256}, {3, 341, 170}, {4, 256, 128}, {16, 64, 32}};
    for (const auto& c : cases) {
        WindowedFftFrame frame(c.decimation);
        EXPECT_EQ(frame.length(), c.length);
        EXPECT_EQ(frame.halfLength(), c.half);
        EXPECT_EQ(WindowedFftFrame::frameLength(c.decimation), c.length);
        EXPECT_EQ(WindowedFftFrame::halfFrameLength(c.decimation), c.half);
        const auto& w = frame.window();
        ASSERT_EQ(static_cast<int>(w.size()), c.length);
        for (int i = 0; i < c.length; ++i) {
            EXPECT_EQ(w[static_cast<std::size_t>(i)], w[static_cast<std::size_t>(c.length - 1 - i)]) << i;
        }
        EXPECT_GT(w.front(), 0.0f);
    }
    WindowedFftFrame base(1);
    // The first sample is already above zero, since the sine starts one step in, with a
    // denominator of 1024 + 2.
    EXPECT_EQ(base.window()[0], std::sin(3.1415927f / 1026.0f));
    EXPECT_EQ(base.window()[1023], std::sin(3.1415927f / 1026.0f));

    WindowedFftFrame odd(3);
    EXPECT_EQ(odd.window()[170], 0.0f) << "odd length: the middle sample stays 0";
    EXPECT_GT(odd.window()[169], 0.99f);
}

TEST(FrameBins, FrequencyToBinWithOffsetAndCap) {
    struct Case {
        float rate;
        int decimation;
        float frequency;
        float offset;
        int bin;
    };
    // The expected bin is frequency times frame length over rate, plus the offset, rounded down.
    // For 300 Hz at 48000 that is 6.4 + 0.5, giving 6. The result is capped one past the last bin:
    // with 512 samples, 96000 Hz would be 1024 but gives 257.
    const Case cases[] = {
        {48000, 1, 9000, 0.5f, 192},  {48000, 1, 9000, 0.0f, 192},  {48000, 1, 300, 0.5f, 6},
        {48000, 2, 24000, 0.5f, 256}, {48000, 2, 24100, 0.5f, 257}, {48000, 2, 96000, 0.5f, 257},
        {48000, 1, 0, 0.5f, 0},       {44100, 1, 10000, 0.5f, 232},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowedFftFrame::binOf(c.rate, c.decimation, c.frequency, c.offset), c.bin)
            << c.frequency << " Hz at D=" << c.decimation;
    }
}

TEST(FrameReplace, KeepsAFrameOfTheSameLengthAndRebuildsOtherwise) {
    std::unique_ptr<WindowedFftFrame> frame;
    dsp::replaceFrame(frame, 2);
    ASSERT_NE(frame, nullptr);
    // Comparing addresses shows that the second call left the frame alone, rather than building an
    // equal one.
    const auto* held = frame.get();
    const auto* heldFft = &frame->fft();
    dsp::replaceFrame(frame, 2);
    EXPECT_EQ(frame.get(), held);
    EXPECT_EQ(&frame->fft(), heldFft);
    // Only the properties are checked after this, as a new frame could be allocated at the old
    // address.
    dsp::replaceFrame(frame, 4);
    EXPECT_EQ(frame->length(), 256);
    EXPECT_EQ(frame->decimation(), 4);
}

TEST(FrameCopy, CopyHasItsOwnFft) {
    WindowedFftFrame a(2);
    WindowedFftFrame b(a);
    EXPECT_EQ(b.window(), a.window());
    EXPECT_EQ(b.decimation(), 2);
    EXPECT_NE(&b.fft(), &a.fft());
    // The target starts with 1024 samples, so the assignment has to change its length as well as
    // its contents.
    WindowedFftFrame c(1);
    c = a;
    EXPECT_EQ(c.length(), 512);
    EXPECT_NE(&c.fft(), &a.fft());
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = d(gen);
    }
    return v;
}

TEST(FrameTransform, ForwardInverseGivesTheSquaredWindowAndScratchRules) {
    WindowedFftFrame frame(1);
    const auto x = noise(1024, 5);
    const auto xCopy = x;
    std::vector<float> spec(1026);
    // The filler 7 differs from any possible windowed sample, which stays within -1 and 1, so an
    // unwritten element is noticed.
    std::vector<float> scratch(1024, 7.0f);
    EXPECT_EQ(frame.forward(x.data(), spec.data(), scratch.data(), 1024), 0);
    EXPECT_EQ(x, xCopy);
    for (int i = 0; i < 1024; ++i) {
        EXPECT_EQ(scratch[static_cast<std::size_t>(i)],
                  x[static_cast<std::size_t>(i)] * frame.window()[static_cast<std::size_t>(i)]);
    }
    std::vector<float> wrong(1000, 7.0f);
    std::vector<float> spec2(1026);
    frame.forward(x.data(), spec2.data(), wrong.data(), 1000);
    // The spectrum must not depend on whether the caller's scratch array was usable.
    EXPECT_EQ(spec2, spec);
    EXPECT_EQ(wrong, std::vector<float>(1000, 7.0f)) << "a scratch array of the wrong length stays untouched";

    std::vector<float> back(1024);
    EXPECT_EQ(frame.inverse(spec.data(), back.data()), 0);
    for (int i = 0; i < 1024; ++i) {
        const float w = frame.window()[static_cast<std::size_t>(i)];
        // The window appears squared because it is applied before the forward transform and again
        // after the inverse.
        EXPECT_NEAR(back[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)] * w * w, 2e-6f) << i;
    }
}

TEST(FrameTransform, OverlapAddAtHalfFrameReconstructsTheSignal) {
    // w^2[i] + w^2[i + N/2] = 1 for this window, so analysis and synthesis
    // through the same window at a hop of N/2 restore the interior exactly.
    for (int decimation : {1, 2, 4}) {
        WindowedFftFrame frame(decimation);
        const int n = frame.length();
        const int hop = n / 2;
        const int frames = 8;
        // Eight frames at half-frame hops span nine hops: 4608 samples for a decimation of 1.
        const auto x = noise(static_cast<std::size_t>(hop * (frames + 1)), 9);
        std::vector<float> y(x.size(), 0.0f);
        std::vector<float> spec(static_cast<std::size_t>(n) + 2);
        std::vector<float> out(static_cast<std::size_t>(n));
        for (int f = 0; f < frames; ++f) {
            frame.forward(x.data() + f * hop, spec.data());
            frame.inverse(spec.data(), out.data());
            for (int i = 0; i < n; ++i) {
                y[static_cast<std::size_t>(f * hop + i)] += out[static_cast<std::size_t>(i)];
            }
        }
        // The first and last hop are skipped because only one frame covers them, so their squared
        // windows have no partner to add up to 1.
        for (int i = hop; i < hop * frames; ++i) {
            EXPECT_NEAR(y[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-5f)
                << "D=" << decimation << " i=" << i;
        }
    }
}

}  // namespace
