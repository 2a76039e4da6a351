/*
 * Checks the polyphase resampler from its filter table up to cascades of several stages.
 * CResamplerKernel is tested for the step arithmetic of one stage, CResample for the plan that
 * splits a ratio into stages and for the samples it gives. A direct convert call serves as the
 * reference: the same input split into other blocks, read through a small output buffer, pulled by
 * output requests or pushed block by block must give identical floats. In the event tests Feeder
 * supplies input when asked, Collector takes each ready block, and planned builds converters with
 * equal settings for the comparison.
 */
#include "dsp/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

using VAV::CResample;
using VAV::CResamplerKernel;

TEST(ResamplerFilters, TableEntriesAndBuiltInPrototype) {
    struct Case {
        int entry;
        int taps;
        int phases;
    };
    const Case cases[] = {{12, 750, 24}, {13, 655, 21}, {14, 300, 24}, {15, 260, 21}};
    for (const auto& c : cases) {
        const auto* d = VAV::filterTableEntry(c.entry);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->taps(), c.taps);
        EXPECT_EQ(d->phases(), c.phases);
        ASSERT_EQ(static_cast<int>(d->coefficients.size()), c.taps);
        // A symmetric filter delays all frequencies alike by (taps - 1) / 2 prototype samples; the
        // delays expected by the later tests, such as 749 / 48, rest on this.
        for (int i = 0; i < c.taps; ++i) {
            EXPECT_EQ(d->coefficients[static_cast<std::size_t>(i)],
                      d->coefficients[static_cast<std::size_t>(c.taps - 1 - i)]);
        }
        EXPECT_NEAR(std::accumulate(d->coefficients.begin(), d->coefficients.end(), 0.0), 1.0, 1e-3);
    }
    for (int e = 0; e < 12; ++e) {
        EXPECT_EQ(VAV::filterTableEntry(e), nullptr);
    }
    EXPECT_EQ(VAV::builtInPrototype().taps(), 700);
    EXPECT_EQ(VAV::builtInPrototype().phases(), 8);
}

// In these cases the effective phase count a is floor(24 x min(ratio, 1) x 1.002), and the step is
// a / ratio. The step splits into whole input frames times a, a phase increment and a fraction:
// ratio 0.5 gives a = 12 and step 24 = 2 x 12, ratio 2 gives a = 24 and step 12 = 0 x 24 + 12.
TEST(ResamplerKernel, StepsFromRatioAndMode) {
    struct Case {
        double ratio;
        int mode;
        int a;
        double step;
        int intAdvance;
        int phaseInc;
        double fracInc;
    };
    const Case cases[] = {
        {1.0, 10, 24, 24.0, 1, 0, 0.0},
        {0.5, 1, 12, 24.0, 2, 0, 0.0},
        // a = floor(24 x 0.9756 x 1.002) = 23, step 23.575: the fraction 0.575
        // rounds the phase increment up in mode 1 and is tracked otherwise.
        {24.0 / 24.6, 1, 23, 24.0, 1, 1, 0.0},
        {24.0 / 24.6, 11, 23, 23.0 * 24.6 / 24.0, 1, 0, 23.0 * 24.6 / 24.0 - 23.0},
        {2.0, 10, 24, 12.0, 0, 12, 0.0},
    };
    for (const auto& c : cases) {
        CResamplerKernel k;
        k.setFilter(*VAV::filterTableEntry(12));
        k.setInterpolationMode(c.mode);
        k.setRatio(c.ratio);
        EXPECT_EQ(k.effectivePhases(), c.a) << c.ratio;
        EXPECT_EQ(k.integerAdvance(), c.intAdvance) << c.ratio;
        EXPECT_EQ(k.phaseIncrement(), c.phaseInc) << c.ratio;
        EXPECT_NEAR(k.fractionalIncrement(), c.fracInc, 1e-12) << c.ratio;
        EXPECT_NEAR(k.step(), c.step, 1e-12) << c.ratio;
    }
    CResamplerKernel k;
    k.setFilter(*VAV::filterTableEntry(12));
    // Half the filter length is 749 / 2 prototype samples, which at 24 phases per input sample
    // makes 749 / 48. At ratio 0.5 only 12 phases are left, which doubles the delay, and
    // delay(true) multiplies it by the ratio to count output samples.
    EXPECT_FLOAT_EQ(k.delay(false), 749.0f / 48.0f);
    k.setRatio(0.5);
    EXPECT_FLOAT_EQ(k.delay(true), 749.0f / 24.0f * 0.5f);
    EXPECT_FLOAT_EQ(k.cost(), 750.0f / 24.0f * 2.0f) << "mode 11 by default";
}

// An empty block must raise kFull with 0 frames, so a caller waiting for output gets an answer at
// the end of the input instead of asking for ever.
TEST(ResamplerKernel, EmptyBlockReportsAReadyOutputAtOnce) {
    CResamplerKernel k;
    k.setChannels(1);
    const int flags = k.process(0);
    EXPECT_NE(flags & CResamplerKernel::kFull, 0);
    int frames = -1;
    k.output(frames);
    EXPECT_EQ(frames, 0);
}

// One plan: the cascade ratio asked for, the ratio set afterwards, the expected factor pair of
// each stage (first / second is its ratio), the number of the fine stage counted from 1, and the
// product of the stage ratios, which cascadeRatio must then report.
struct PlanCase {
    double cascade;
    double ratio;
    std::vector<std::pair<int, int>> stages;
    int fine;
    double cascadeAfter;
};

TEST(ResamplerPlan, CascadesFromTheRatioTable) {
    const PlanCase cases[] = {
        {1.0, 1.0, {{24, 24}}, 1, 1.0},
        {0.5, 0.5, {{12, 24}, {24, 24}}, 2, 0.5},
        {0.91875, 0.91875, {{21, 20}, {21, 24}}, 2, 0.91875},
        {2.0, 2.0, {{24, 12}}, 1, 2.0},
        {1.0 / 1.5, 1.0 / 1.5, {{16, 24}, {24, 24}}, 2, 16.0 / 24.0},
        {1.0 / 3.0, 1.0 / 3.0, {{8, 24}, {24, 24}}, 2, 8.0 / 24.0},
        {1.0 / 2.17687074829932, 0.46, {{12, 24}, {21, 20}, {21, 24}}, 3, 0.5 * 1.05 * 0.875},
        {1.0 / 0.91875, 1.0 / 0.91875, {{24, 21}, {20, 21}}, 1, 24.0 / 21.0 * 20.0 / 21.0},
    };
    for (const auto& c : cases) {
        CResample r;
        r.setChannels(1);
        r.setCascadeRatio(c.cascade);
        r.plan();
        // The ratio is set after plan, so the stages stay those of the cascade ratio and only the
        // fine stage takes the difference.
        r.setRatio(c.ratio);
        ASSERT_EQ(r.stageCount(), static_cast<int>(c.stages.size())) << c.cascade;
        for (int k = 1; k <= r.stageCount(); ++k) {
            EXPECT_EQ(r.stageFactor(k), c.stages[static_cast<std::size_t>(k - 1)])
                << c.cascade << " stage " << k;
            EXPECT_EQ(r.filterEntry(k), 12);
            const auto& st = r.stage(k);
            const double q = static_cast<double>(r.stageFactor(k).first) / r.stageFactor(k).second;
            if (k == c.fine) {
                EXPECT_EQ(st.interpolationMode(), 10);
                // The fine stage makes up what the table ratios miss: with a cascade of 0.459375
                // and ratio 0.46, stage 3 runs at 0.875 x 0.46 / 0.459375, about 0.87619. The
                // other stages keep their table ratio in mode 1.
                EXPECT_NEAR(st.ratio(), q * c.ratio / c.cascadeAfter, 1e-12);
            } else {
                EXPECT_EQ(st.interpolationMode(), 1);
                EXPECT_NEAR(st.ratio(), q, 1e-12);
            }
        }
        EXPECT_EQ(r.fineStage(), c.fine) << c.cascade;
        EXPECT_NEAR(r.cascadeRatio(), c.cascadeAfter, 1e-12) << c.cascade;
    }

    // Without a cascade ratio, an exact ratio needs no fine stage and the
    // cascade ratio is kept negative (not set).
    CResample plain;
    EXPECT_EQ(plain.fineStage(), 0);
    EXPECT_EQ(plain.stageCount(), 1);
    EXPECT_DOUBLE_EQ(plain.cascadeRatio(), -1.0);
    plain.setRatio(-3.0);
    EXPECT_DOUBLE_EQ(plain.ratio(), 1.0) << "a ratio <= 0 becomes 1";
}

std::vector<float> sine(int n, double cyclesPerSample) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2.0 * M_PI * cyclesPerSample * i));
    }
    return x;
}

TEST(ResamplerConvert, RatioOneDelaysByHalfTheFilter) {
    const int n = 4096;
    const double f = 0.01;
    const auto x = sine(n, f);
    std::vector<float> y(static_cast<std::size_t>(n));
    VAV::resampleOneShot(x.data(), y.data(), n, 1.0);
    const double delay = 749.0 / 48.0;
    // The ends are left out: the first outputs still see the silence before the input, as the
    // filter spans 750 / 24, about 31 samples, and the last frames may not have been converted.
    for (int i = 100; i < n - 100; ++i) {
        EXPECT_NEAR(y[static_cast<std::size_t>(i)], std::sin(2.0 * M_PI * f * (i - delay)), 2e-3) << i;
    }
}

TEST(ResamplerConvert, SineAtRatioHalfDoublesItsFrequency) {
    const int n = 8192;
    const double f = 0.02;
    const auto x = sine(n, f);
    // The fill value 5 shows that the zeros behind the converted half are written by the call.
    std::vector<float> y(static_cast<std::size_t>(n), 5.0f);
    VAV::resampleOneShot(x.data(), y.data(), n, 0.5);
    const double delay = 749.0 / 24.0;  // input samples, the prototype stretched over 12 phases
    for (int m = 100; m < n / 2 - 100; ++m) {
        // Output frame m lies at input position 2m, less the delay of about 31.2 input samples.
        EXPECT_NEAR(y[static_cast<std::size_t>(m)], std::sin(2.0 * M_PI * f * (2.0 * m - delay)), 3e-3) << m;
    }
    for (int m = n / 2 + 10; m < n; ++m) {
        EXPECT_EQ(y[static_cast<std::size_t>(m)], 0.0f) << "zeros after the converted samples";
    }
}

TEST(ResamplerConvert, OutputDoesNotDependOnHowTheInputIsSplit) {
    const int n = 3000;
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.05 * i) + 0.3 * std::cos(0.31 * i));
    }
    for (double ratio : {1.0, 0.5, 0.91875, 1.03, 0.97}) {
        auto run = [&](int blockSize, const std::vector<int>& pieces) {
            CResample r;
            r.setChannels(1);
            r.setBlockSize(blockSize);
            r.createStages(false);
            // For 0.5 and 0.91875 the cascade is planned for the ratio itself; 1.0, 1.03 and 0.97
            // run on a cascade of 1, where the fine stage alone carries the ratio.
            r.setCascadeRatio(ratio < 1.0 && ratio != 0.97 ? ratio : 1.0);
            r.plan();
            r.setRatio(ratio);
            r.flush();
            std::vector<float> out(static_cast<std::size_t>(2 * n), 0.0f);
            int pos = 0;
            int written = 0;
            for (int len : pieces) {
                // Room for 2n frames exceeds the largest output, about 1.03n, so convert has no
                // reason to stop early with a negative count.
                const int rc = r.convert(x.data() + pos, out.data() + written, len, 2 * n - written);
                EXPECT_GE(rc, 0);
                written += rc;
                pos += len;
            }
            out.resize(static_cast<std::size_t>(written));
            return out;
        };
        const auto whole = run(1024, {n});
        EXPECT_GT(whole.size(), static_cast<std::size_t>(n * std::min(ratio, 1.0) * 0.9)) << ratio;
        const auto small = run(37, {n});
        const auto pieces = run(64, {1000, 1, 999, 1000});
        const std::size_t common = std::min({whole.size(), small.size(), pieces.size()});
        EXPECT_GT(common, whole.size() - 1100) << ratio;  // at most the held blocks differ
        for (std::size_t i = 0; i < common; ++i) {
            // Equality is exact: phase, fraction and filter history must carry over block borders
            // without any rounding of their own.
            ASSERT_EQ(small[i], whole[i]) << "ratio " << ratio << " frame " << i;
            ASSERT_EQ(pieces[i], whole[i]) << "ratio " << ratio << " frame " << i;
        }
    }
}

TEST(ResamplerConvert, SmallOutputCapacityKeepsTheRestForTheNextCall) {
    const int n = 2000;
    const auto x = sine(n, 0.013);
    auto make = [] {
        auto r = std::make_unique<CResample>();
        r->setChannels(1);
        r->setBlockSize(64);
        r->createStages(false);
        r->setCascadeRatio(1.0);
        r->plan();
        r->setRatio(1.0);
        r->flush();
        return r;
    };
    auto ref = make();
    std::vector<float> want(static_cast<std::size_t>(n) + 64);
    const int total = ref->convert(x.data(), want.data(), n, n + 64);
    ASSERT_GT(total, n - 64);

    auto r = make();
    std::vector<float> got;
    int consumed = 0;
    float buf[10];
    // Taking 10 frames at a time leaves part of a 64-frame block inside the converter, and the
    // next calls hand it out before newer output. The guard bounds the loop if no progress is
    // made.
    for (int guard = 0; guard < 10000 && static_cast<int>(got.size()) < total; ++guard) {
        const int rc = r->convert(x.data() + consumed, buf, n - consumed, 10);
        if (rc < 0) {
            // Output left over: -rc input frames were not read.
            consumed = n + rc;
            got.insert(got.end(), buf, buf + 10);
        } else {
            // A result of 0 or more means the whole input was read, so later calls pass 0 frames
            // and only fetch what is left.
            consumed = n;
            got.insert(got.end(), buf, buf + rc);
            if (rc == 0) {
                break;
            }
        }
        EXPECT_LE(r->leftover(), 64);
    }
    ASSERT_GE(static_cast<int>(got.size()), total);
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)]) << i;
    }
}

}  // namespace

namespace {

// An outer sink in front of a converter: each event stages the next block of
// its input (an empty one once the input is used up) and pushes it in.
struct Feeder : VAV::CEvent {
    CResample* converter = nullptr;
    const std::vector<float>* input = nullptr;
    int channels = 1;
    int position = 0;
    int events = 0;
    bool answer = true;
    std::vector<int> ids;

    void onEvent(int id) override {
        ++events;
        if (ids.size() < 4) {
            ids.push_back(id);
        }
        if (!answer) {
            return;
        }
        const int total = static_cast<int>(input->size()) / channels;
        // Once the input is used up f is 0, and process(0) still answers the request with an empty
        // block, which lets the pulling loop end.
        const int f = std::min(converter->blockSize(), total - position);
        std::copy_n(input->data() + static_cast<std::ptrdiff_t>(position) * channels,
                    static_cast<std::ptrdiff_t>(f) * channels, converter->inputStaging());
        position += f;
        converter->process(f);
    }
};

// An outer source behind a converter: each event takes the output block.
struct Collector : VAV::CEvent {
    CResample* converter = nullptr;
    int channels = 1;
    std::vector<float> samples;

    void onEvent(int) override {
        int frames = 0;
        const float* out = converter->output(frames);
        samples.insert(samples.end(), out, out + static_cast<std::ptrdiff_t>(frames) * channels);
    }
};

// cascade 0: planned from the ratio; otherwise the cascade is planned for
// it and the fine stage carries the ratio.
std::unique_ptr<CResample> planned(double ratio, int channels, int blockSize, double cascade = 0.0) {
    auto r = std::make_unique<CResample>();
    r->setChannels(channels);
    r->setBlockSize(blockSize);
    // The plan must come before setRatio here, so that the ratio lands on the fine stage and does
    // not choose the cascade.
    if (cascade > 0.0) {
        r->setCascadeRatio(cascade);
        r->plan();
    }
    r->setRatio(ratio);
    r->flush();
    return r;
}

std::vector<float> twoVoices(int frames, int channels) {
    std::vector<float> x(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each channel has its own frequency and phase, so swapped or mixed channels change
            // the samples.
            x[static_cast<std::size_t>(i * channels + c)] =
                static_cast<float>(0.6 * std::sin(0.031 * (c + 1) * i) + 0.3 * std::cos(0.173 * i + c));
        }
    }
    return x;
}

}  // namespace

// Every row of the ratio table, down and up, exact and 0.3 % off (a fine
// stage then tracks the fraction), and the correlators' plan (cascade 1, the
// ratio on one fine stage): the cascade driven by its stages' events gives
// the direct conversion's samples, frame for frame, to the last one, whether
// the output is pulled (a sink feeds the input on request) or the input is
// pushed (a source takes each output block).
TEST(ResamplerEvents, EventDrivenCascadeGivesTheDirectSamples) {
    const double rows[] = {1.0,
                           1.08843537414966,
                           1.3333333333333333,
                           1.378125,
                           1.4512471655328798,
                           1.5,
                           1.8375,
                           2.0,
                           2.17687074829932,
                           2.75625,
                           3.0};
    const int channels = 2;
    const int blockSize = 48;
    const int n = 1500;
    const auto x = twoVoices(n, channels);
    struct Case {
        double ratio;
        double cascade;
    };
    std::vector<Case> cases;
    // Each row gives four cases; for row 2 these are 0.5, 2, 0.5015 and 0.5 again with the cascade
    // planned for it. With the three added below there are 47.
    for (double row : rows) {
        for (double ratio : {1.0 / row, row, 1.003 / row}) {
            cases.push_back({ratio, 0.0});
        }
        cases.push_back({1.0 / row, 1.0 / row});
    }
    cases.push_back({1.0 / 3.7, 0.0});  // halved, then row 1.8375 and a unity fine stage: four stages
    cases.push_back({1.003, 1.0});
    cases.push_back({0.997, 1.0});
    int longest = 0;
    bool fineSeen = false;
    for (const auto& c : cases) {
        {
            const double ratio = c.ratio;
            auto direct = planned(ratio, channels, blockSize, c.cascade);
            // Recorded to prove after the loop that the list reaches four stages and a fine stage,
            // which a list of simple ratios could miss.
            longest = std::max(longest, direct->stageCount());
            fineSeen = fineSeen || direct->fineStage() != 0;
            // Four times the input covers the largest ratio, 3, with 4500 of 6000 frames, so the
            // direct call is not cut short by a full buffer.
            std::vector<float> want(static_cast<std::size_t>(4 * n * channels));
            const int written = direct->convert(x.data(), want.data(), n, 4 * n);
            ASSERT_GT(written, static_cast<int>(n * std::min(ratio, 1.0)) - 3 * blockSize) << ratio;
            want.resize(static_cast<std::size_t>(written * channels));

            auto pulled = planned(ratio, channels, blockSize, c.cascade);
            Feeder feeder;
            feeder.converter = pulled.get();
            feeder.input = &x;
            feeder.channels = channels;
            pulled->setId(7);
            pulled->attachPush(&feeder);
            EXPECT_EQ(pulled->pushSink(), &feeder);
            EXPECT_EQ(pulled->pullSource(), nullptr);
            std::vector<float> got;
            // Each output call turns to the feeder when it needs more input. A result of 0 frames
            // marks the end, and the guard stops a converter that never gets there.
            for (int guard = 0; guard < 10 * n; ++guard) {
                int frames = -1;
                const float* out = pulled->output(frames);
                if (frames == 0) {
                    break;
                }
                got.insert(got.end(), out, out + static_cast<std::ptrdiff_t>(frames) * channels);
            }
            EXPECT_EQ(feeder.ids.front(), 7) << "the outer node hears the converter's own id";
            ASSERT_EQ(got.size(), want.size()) << "pulled, ratio " << ratio;
            EXPECT_EQ(got, want) << "pulled, ratio " << ratio;

            auto pushed = planned(ratio, channels, blockSize, c.cascade);
            Collector collector;
            collector.converter = pushed.get();
            collector.channels = channels;
            pushed->attachPull(&collector);
            EXPECT_EQ(pushed->pushSink(), nullptr);
            // The 1500 input frames go in as 31 blocks of 48 and one of 12. Ready output is handed
            // to the collector after each block, before the next one is staged.
            for (int at = 0; at < n; at += blockSize) {
                const int f = std::min(blockSize, n - at);
                std::copy_n(x.data() + static_cast<std::ptrdiff_t>(at) * channels, f * channels,
                            pushed->inputStaging());
                pushed->process(f);
                pushed->pushWhileFull();
            }
            // The size check counts up to the last frame, so drain has to run first, after the
            // final input block.
            pushed->drain();
            ASSERT_EQ(collector.samples.size(), want.size()) << "pushed, ratio " << ratio;
            EXPECT_EQ(collector.samples, want) << "pushed, ratio " << ratio;
        }
    }
    EXPECT_EQ(longest, 4) << "the cases reach a cascade of four stages";
    EXPECT_TRUE(fineSeen);
}

TEST(ResamplerEvents, ASinkThatDoesNotAnswerEndsThePullEmpty) {
    const auto x = twoVoices(200, 1);
    auto r = planned(0.5, 1, 32);
    // With no cascade ratio given, 0.5 runs as one stage; planned for a cascade of 0.5 it would
    // have a second, fine stage.
    ASSERT_EQ(r->stageCount(), 1);
    Feeder feeder;
    feeder.converter = r.get();
    feeder.input = &x;
    feeder.answer = false;
    r->attachPush(&feeder);
    int frames = -1;
    r->output(frames);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(feeder.events, 1) << "one unanswered request, no busy loop";

    // Detached again, the converter's own conversion is unchanged.
    r->attachPush(nullptr);
    std::vector<float> a(400);
    std::vector<float> b(400);
    const int wa = r->convert(x.data(), a.data(), 200, 400);
    // A new converter gives the reference: the unanswered request must leave no state behind in
    // the first one.
    auto fresh = planned(0.5, 1, 32);
    const int wb = fresh->convert(x.data(), b.data(), 200, 400);
    EXPECT_EQ(wa, wb);
    EXPECT_EQ(a, b);
}

TEST(ResamplerKernel, DefaultsDelayAndReleasedBuffers) {
    CResamplerKernel k;
    k.setFilter(*VAV::filterTableEntry(12));
    k.setRatio(0.5);
    k.setInterpolationMode(13);
    // Mode 13 counts 4 times the 750 / 24 = 31.25 taps of a phase, where mode 11 counts them
    // twice.
    EXPECT_FLOAT_EQ(k.cost(), 750.0f / 24.0f * 4.0f);
    k.restoreDefaults();
    EXPECT_EQ(k.taps(), 700);
    EXPECT_EQ(k.blockSize(), 32);
    EXPECT_EQ(k.channels(), 2);
    EXPECT_EQ(k.interpolationMode(), 11);
    EXPECT_EQ(k.ratio(), 1.0);
    EXPECT_EQ(k.effectivePhases(), 8);
    EXPECT_FLOAT_EQ(k.delay(false), 699.0f / 16.0f);

    // Without buffers a block yields nothing rather than touching freed memory.
    k.reallocate(true);
    // Both flags are raised although nothing is converted, so a caller that waits on either of
    // them goes on; -1 asks for a full block.
    EXPECT_EQ(k.process(-1), CResamplerKernel::kConsumed | CResamplerKernel::kFull);
    int frames = -1;
    k.output(frames);
    EXPECT_EQ(frames, 0);
    k.reallocate(false);
    k.process(-1);
    k.output(frames);
    EXPECT_EQ(frames, 32) << "a block of 32 frames at ratio 1 fills the output";
}
