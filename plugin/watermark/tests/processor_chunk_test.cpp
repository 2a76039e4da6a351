// The processor's chunk routine through every build and chunk size: crossfade, input test,
// forced state, configuration take-over; and the build selection.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "aligned_samples.h"
#include "api/parameters.h"
#include "processor_common.h"
#include "watermark/processor.h"
#include "watermark/processor_shared.h"
#include "watermark/watermark_processing.h"

namespace {

using api::ProcessorBuild;
using watermark::CProcessorCommon;
using watermark::CWatermarkProcessing;

// Runs the watermark processor's chunk routine over the builds and chunk sizes listed here, and
// checks how a build is chosen. The Fixture owns a processing object; SetOn changes the setting
// and hands it to the processor, Run pushes one chunk, and the tests then read the mix state, the
// gain and the output. The first chunk settles the mix on one side, so a fade test has to run one
// chunk before it switches. Builds that the machine cannot run are skipped where a loop would
// execute them.
constexpr int kSizes[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256};
constexpr ProcessorBuild kBuilds[] = {ProcessorBuild::kSse2, ProcessorBuild::kSse42, ProcessorBuild::kAvx,
                                      ProcessorBuild::kAvx2Fma, ProcessorBuild::kAvx512};

// Compares positions in the enumeration, so it relies on the builds being declared in rising order
// of what they demand. Running a build above the selected one could stop the test on an illegal
// instruction.
bool MachineRuns(ProcessorBuild build) {
    return static_cast<int>(build) <= static_cast<int>(api::SelectedProcessorBuild());
}

// A 64-byte aligned chunk buffer.
struct Chunk {
    // Two samples per frame, for interleaved stereo. `storage` is declared before `samples`
    // because the pointer is taken from it during construction.
    explicit Chunk(int frames, float value = 0.0f)
        : storage(testing_support::MakeAlignedSamples(2 * frames, value)),
          samples(storage.get()),
          count(2 * frames) {}
    testing_support::AlignedSamples storage;
    float* samples;
    int count;
};

// A processing object of one build and chunk size whose processor passes audio through.
struct Fixture {
    // Live mode with no file seconds. `parameters` is declared before `processing`, which receives
    // it here.
    Fixture(ProcessorBuild build, int frames) : processing(false, parameters, frames, 0, build) {}
    // The setting alone does not reach the processor; the apply call hands it over. The inner
    // block gives up the settings lock first, so that call is not made while holding it.
    void SetOn(bool on) {
        {
            std::lock_guard<std::mutex> lock(processing.SettingsLock());
            processing.State().settings.on = on;
        }
        processing.ApplySettingsToProcessor();
    }
    // An unchecked downcast: it holds as long as the installed processor derives from
    // CProcessorCommon.
    CProcessorCommon& processor() { return static_cast<CProcessorCommon&>(processing.WatermarkProcessor()); }
    // One chunk: the wet signal is the input (pass-through), so a fade shows between an input of
    // `wet` and ... the same input. Tests feed a constant input and read the mix gain instead.
    void Run(const Chunk& in, Chunk& out) { processing.ProcessInterleaved(in.samples, out.samples); }

    api::CParameters parameters;
    CWatermarkProcessing processing;
};

TEST(ProcessorBuilds, EveryBuildHasEveryChunkSizeAndNoOther) {
    for (ProcessorBuild build : kBuilds) {
        for (int frames : kSizes)
            EXPECT_NE(watermark::FindProcessorFactory(build, frames), nullptr) << frames;
        // 96 lies between supported sizes and is a multiple of several of them, yet it has no
        // factory: the size must match exactly, with no rounding to a neighbour. Zero and negative
        // sizes also give null.
        for (int frames : {0, 96, 100, 512, -64})
            EXPECT_EQ(watermark::FindProcessorFactory(build, frames), nullptr);
    }
}

TEST(ProcessorBuilds, LevelAndChunkSizePickTheProcessor) {
    platform::CpuFeatures all{};
    all.mmx = all.sse = all.sse2 = all.sse3 = all.ssse3 = all.sse41 = all.sse42 = true;
    all.avx = all.avx2 = all.fma = all.avx512f = true;
    // Everything but SSE4.2, to show that the level alone does not decide.
    platform::CpuFeatures noSse42 = all;
    noSse42.sse42 = false;
    struct Case {
        int level;
        platform::CpuFeatures features;
        ProcessorBuild build;
    };
    // Levels 12 and 11 have builds of their own, 10 and 9 share the AVX one, 8 means SSE4.2, and 7
    // and 4 both give SSE2. In the last case level 11 drops to SSE2 because SSE4.2 is missing,
    // although the AVX2 and FMA flags are set.
    const Case cases[] = {
        {12, all, ProcessorBuild::kAvx512}, {11, all, ProcessorBuild::kAvx2Fma},
        {10, all, ProcessorBuild::kAvx},    {9, all, ProcessorBuild::kAvx},
        {8, all, ProcessorBuild::kSse42},   {7, all, ProcessorBuild::kSse2},
        {4, all, ProcessorBuild::kSse2},    {11, noSse42, ProcessorBuild::kSse2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api::ChooseProcessorBuild(c.level, c.features), c.build) << c.level;
    }
    // The table above tests the choice as a plain function. This part builds real objects and asks
    // the processor itself, so a factory registered under the wrong build or size would show.
    for (ProcessorBuild build : kBuilds) {
        if (!MachineRuns(build)) continue;
        for (int frames : kSizes) {
            Fixture f(build, frames);
            EXPECT_EQ(f.processor().Build(), build);
            EXPECT_EQ(f.processor().Frames(), frames);
            EXPECT_EQ(f.processing.FramesPerChunk(), frames);
        }
    }
}

TEST(ProcessorBuilds, UnsupportedChunkSizeFailsTheConstruction) {
    api::CParameters parameters;
    for (int frames : {100, 0, 512}) {
        try {
            // The next line is reached only if the constructor does not throw. An exception of a
            // type not derived from std::runtime_error would leave the test and fail it as well.
            CWatermarkProcessing processing(false, parameters, frames, 0, ProcessorBuild::kSse2);
            ADD_FAILURE() << frames;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "CreateStages with unsupported IO Frame Count");
        }
    }
}

TEST(ProcessorBuilds, FileSecondsReachTheProcessorOnlyWhenPositive) {
    api::CParameters parameters;
    const struct {
        int given;
        // What FileModeSeconds() must report: a positive number arrives unchanged, while 0 and -3
        // both become -1.
        int processor;
    } cases[] = {{45, 45}, {30, 30}, {0, -1}, {-3, -1}};
    for (const auto& c : cases) {
        CWatermarkProcessing processing(true, parameters, 64, c.given, ProcessorBuild::kSse2);
        EXPECT_EQ(static_cast<CProcessorCommon&>(processing.WatermarkProcessor()).FileModeSeconds(),
                  c.processor);
    }
}

// The chunks a full fade takes, in each direction, for every build and chunk size. The weights are
// added in single precision, so the count is fixed: 76 at 128 frames, 1201 at 8.
TEST(ProcessorChunk, FullFadesTakeTheSameChunksInEveryBuild) {
    for (int frames : kSizes) {
        // One more than the exact quotients 9600 / 128 = 75 and 9600 / 8 = 1200. Sizes without a
        // fixed number get -1 and are only compared between builds.
        const int expected = frames == 128 ? 76 : frames == 8 ? 1201 : -1;
        // Set by the first build that runs for this size; later builds must need the same number
        // of chunks.
        int reference = -1;
        for (ProcessorBuild build : kBuilds) {
            if (!MachineRuns(build)) continue;
            Fixture f(build, frames);
            Chunk in(frames, 0.25f), out(frames);
            f.SetOn(true);
            // Takes the mix straight to processed, so the fade-out measured below starts from a
            // gain of exactly 1.
            f.Run(in, out);
            ASSERT_EQ(f.processor().Mix(), watermark::MixProcessed);
            f.SetOn(false);
            int fadeOut = 0;
            // The limit of 5000 lies well above the longest expected fade of 1201 chunks. It turns
            // a fade that does not end into a failed check instead of a hang.
            while (f.processor().Mix() != watermark::MixBypassed && fadeOut < 5000) {
                f.Run(in, out);
                ++fadeOut;
            }
            // Compared exactly: the end of a fade must land on 0 or 1, without the small remainder
            // that repeated float additions leave.
            EXPECT_EQ(f.processor().MixGain(), 0.0f);
            f.SetOn(true);
            int fadeIn = 0;
            while (f.processor().Mix() != watermark::MixProcessed && fadeIn < 5000) {
                f.Run(in, out);
                ++fadeIn;
            }
            EXPECT_EQ(f.processor().MixGain(), 1.0f);
            if (expected > 0) {
                EXPECT_EQ(fadeOut, expected) << frames;
            }
            if (reference < 0) reference = fadeOut;
            EXPECT_EQ(fadeOut, reference) << "build " << static_cast<int>(build) << " frames " << frames;
            EXPECT_EQ(fadeIn, fadeOut) << frames;
        }
    }
}

// An input whose samples are finite but whose sum overflows fails the input test: the audio path
// then sees silence while the dry signal keeps the input, so the output shows the mix weights.
constexpr float kHuge = 2.0e38f;

TEST(ProcessorChunk, FirstFadeOutChunkCarriesTheWeights) {
    Fixture f(ProcessorBuild::kSse2, 128);
    // Two samples of 2.0e38 already add up to 4.0e38, above the largest float of about 3.4e38, so
    // the sum is infinite while each sample is finite.
    Chunk in(128, kHuge), out(128);
    f.SetOn(true);
    f.Run(in, out);  // MixInitial -> processed: the wet signal (silence) leaves
    for (int i = 0; i < in.count; ++i)
        ASSERT_EQ(out.samples[i], 0.0f);
    f.SetOn(false);
    f.Run(in, out);
    EXPECT_EQ(f.processor().Mix(), watermark::MixFadingOut);
    for (int frame : {0, 64, 127}) {
        // The wet weight falls by 1/9600 with each frame, starting with the first: frame 0 has
        // 9599/9600 and frame 127 has 9472/9600. With a silent wet signal the output divided by
        // kHuge is the dry weight, about 0.0001 and 0.0133.
        const float weight = 1.0f - static_cast<float>(frame + 1) / 9600.0f;  // of the wet signal
        const float expectedDry = 1.0f - weight;
        EXPECT_NEAR(out.samples[2 * frame] / kHuge, expectedDry, 1e-6f) << frame;
        EXPECT_EQ(out.samples[2 * frame], out.samples[2 * frame + 1]) << "both channels share the weight";
    }
    // The gain kept for the next chunk equals the weight of this chunk's last frame, so the fade
    // continues without a step.
    EXPECT_FLOAT_EQ(f.processor().MixGain(), 1.0f - 128.0f / 9600.0f);
}

TEST(ProcessorChunk, FirstChunkGoesStraightToItsSide) {
    for (bool on : {true, false}) {
        Fixture f(ProcessorBuild::kSse2, 16);
        EXPECT_TRUE(f.processing.IsActive()) << "active before the first chunk";
        Chunk in(16, kHuge), out(16);
        f.SetOn(on);
        f.Run(in, out);
        EXPECT_EQ(f.processor().Mix(), on ? watermark::MixProcessed : watermark::MixBypassed);
        EXPECT_EQ(f.processor().MixGain(), on ? 1.0f : 0.0f);
        // The failing input tells the two sides apart: the processed side puts out silence, the
        // bypassed side the input unchanged.
        EXPECT_EQ(out.samples[5], on ? 0.0f : kHuge);
        EXPECT_EQ(f.processing.IsActive(), on);
    }
}

TEST(ProcessorChunk, SwitchingBackDuringAFadeWaitsForItsEnd) {
    Fixture f(ProcessorBuild::kSse2, 128);
    Chunk in(128, 0.5f), out(128);
    f.SetOn(true);
    f.Run(in, out);
    f.SetOn(false);
    f.Run(in, out);
    EXPECT_TRUE(f.processing.IsActive()) << "active while fading";
    f.SetOn(true);
    // Starts at 1 for the fade-out chunk already run above, so that the total can be compared with
    // the full fade of 76.
    int chunks = 1;
    while (f.processor().Mix() == watermark::MixFadingOut) {
        f.Run(in, out);
        ++chunks;
    }
    EXPECT_EQ(chunks, 76);
    EXPECT_EQ(f.processor().Mix(), watermark::MixBypassed);
    EXPECT_TRUE(f.processing.IsActive()) << "`on` is true again, so the bypass is not final";
    // The fade-out was not reversed halfway; it reached the bypass first, and the next chunk
    // starts the way back.
    f.Run(in, out);
    EXPECT_EQ(f.processor().Mix(), watermark::MixFadingIn);
}

TEST(ProcessorChunk, NonFiniteInputBecomesSilenceForThePathOnly) {
    const float kInf = std::numeric_limits<float>::infinity();
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {kInf, -kInf, kNaN}) {
        Fixture on(ProcessorBuild::kSse2, 32);
        // The output is filled with 7.0 beforehand, so zeros prove that the routine wrote the
        // whole chunk.
        Chunk in(32, 0.5f), out(32, 7.0f);
        // One bad sample among 64 is enough to silence the whole chunk for the processed path.
        in.samples[9] = bad;
        on.SetOn(true);
        on.Run(in, out);
        for (int i = 0; i < out.count; ++i)
            ASSERT_EQ(out.samples[i], 0.0f) << "processed: silence";

        Fixture off(ProcessorBuild::kSse2, 32);
        off.SetOn(false);
        off.Run(in, out);
        EXPECT_EQ(out.samples[0], 0.5f);
        // NaN compares unequal even to itself, so the check asks whether both are NaN; infinities
        // are compared by value below.
        EXPECT_TRUE(std::isnan(out.samples[9]) == std::isnan(bad)) << "bypassed: the input itself";
        if (!std::isnan(bad)) {
            EXPECT_EQ(out.samples[9], bad);
        }
    }
}

TEST(ProcessorChunk, ForcedStateBypassesAndFreezesTheMix) {
    Fixture f(ProcessorBuild::kSse2, 64);
    Chunk in(64, kHuge), out(64);
    f.SetOn(true);
    f.Run(in, out);
    f.SetOn(false);
    f.Run(in, out);
    // Taken after one fade-out chunk, so it lies between 0 and 1 and a movement in either
    // direction would show.
    const float gain = f.processor().MixGain();
    EXPECT_EQ(f.processing.ForcePluginState(1), 1);
    for (int i = 0; i < 10; ++i)
        f.Run(in, out);
    // This differs from the ordinary bypass, which passes the raw input on: a forced state puts
    // out the signal after the input test.
    EXPECT_EQ(out.samples[0], 0.0f) << "the checked input: silence for an invalid chunk";
    EXPECT_EQ(f.processor().MixGain(), gain);
    EXPECT_EQ(f.processor().Mix(), watermark::MixFadingOut);
    EXPECT_EQ(f.processing.ForcePluginState(0), 1);
    f.Run(in, out);
    EXPECT_LT(f.processor().MixGain(), gain) << "the fade goes on where it stopped";
}

TEST(ProcessorChunk, BusyMutexKeepsTheActiveConfiguration) {
    Fixture f(ProcessorBuild::kSse2, 24);
    Chunk in(24, 0.5f), out(24);
    f.SetOn(true);
    f.Run(in, out);
    {
        std::lock_guard<std::mutex> held(f.processor().ProcessorMutex());
        for (int i = 0; i < 5; ++i)
            f.Run(in, out);  // must neither wait nor publish
    }
    // The input is finite, so after the mutex is free again a further chunk must not leave the
    // output marked invalid.
    f.Run(in, out);
    EXPECT_FALSE(f.processor().PublishedOutputInvalid());
}

TEST(ProcessorChunk, PlanarBuffersRoundTrip) {
    Fixture f(ProcessorBuild::kSse2, 12);
    f.SetOn(false);
    std::vector<float> left(12), right(12), outLeft(12), outRight(12);
    // Left counts up and right counts down, so swapped channels or frames in the wrong order would
    // fail the comparison. With the setting off, the first chunk is bypassed and the values must
    // return exactly.
    for (int i = 0; i < 12; ++i) {
        left[i] = static_cast<float>(i);
        right[i] = static_cast<float>(-i);
    }
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {outLeft.data(), outRight.data()};
    f.processing.ProcessPlanar(in, out);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(outRight, right);
}

TEST(ProcessorShared, OutputRingFill) {
    struct Case {
        std::uint32_t read, write, fill;
    };
    // The fill is the distance from read to write, wrapping at 0x8800: reading at 0x87F0 and
    // writing at 0x10 leaves 0x10 before the end and 0x10 after it, together 0x20. Equal positions
    // mean empty.
    const Case cases[] = {{0, 0, 0},           {0x1234, 0x1234, 0}, {0x87F0, 0x10, 0x20},
                          {0, 0x4400, 0x4400}, {0x4400, 0, 0x4400}, {10, 20, 10}};
    for (const Case& c : cases)
        EXPECT_EQ(watermark::OutputRingFill(c.read, c.write), c.fill) << c.read << " " << c.write;
}

TEST(ProcessorShared, ChildActivityKeepsAZeroParentOffTheStack) {
    framework::CTraceActivity activity;
    // The current id is still zero here, so a new one is set without saving anything. The second
    // call finds a non-zero id and saves it, which is what Pop() brings back.
    watermark::BeginChildActivity(activity);
    EXPECT_FALSE(activity.HasSaved());
    EXPECT_FALSE(activity.Current().isZero());
    const platform::ActivityId first = activity.Current();
    watermark::BeginChildActivity(activity);
    ASSERT_TRUE(activity.HasSaved());
    EXPECT_EQ(activity.TopSaved(), first);
    activity.Pop();
    EXPECT_EQ(activity.Current(), first);
}

TEST(ProcessorShared, OwnModulePathNamesThisProgram) {
    const std::filesystem::path path = watermark::GetOwnModulePath();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
