// The per-build part of the processor: the chunk routine and its loops, instantiated for every
// chunk size. Included once by each builds/processor_<build>.cpp, which is compiled with that
// build's instruction-set flags and defines QUIRAL_BUILD_NAMESPACE and QUIRAL_BUILD_ENUM first.
//
// Everything here has internal linkage and calls no inline function of another header: code
// compiled for a wider instruction set must never be shared with (picked by the linker for)
// another build. Steps that lock or log are out-of-line functions of CProcessorCommon.

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "processor_builds.h"
#include "processor_common.h"

namespace watermark::QUIRAL_BUILD_NAMESPACE {
namespace {

// Crossfade step per frame: a full fade takes 9600 frames (200 ms at 48000 frames per second).
constexpr float kFadeStep = 1.0f / 9600.0f;
// Lanes of the sums: a fixed order of additions that the compiler can keep in vector registers.
constexpr int kLanes = 8;

template <int N>
class Processor final : public CProcessorCommon {
    static constexpr int kSamples = 2 * N;
    static_assert(kSamples % kLanes == 0, "every chunk size is a multiple of four frames");

  public:
    Processor(CWatermarkProcessing& processing, WmSettings& settings)
        : CProcessorCommon(processing, settings, QUIRAL_BUILD_ENUM, N) {}

    void ProcessInterleaved(const float* input, float* output) override { ProcessChunk(input, output); }

    void ProcessPlanar(const float* const* input, float* const* output) override {
        const float* left = input[0];
        const float* right = input[1];
        for (int i = 0; i < N; ++i) {
            planar_[2 * i] = left[i];
            planar_[2 * i + 1] = right[i];
        }
        ProcessChunk(planar_, planar_);
        float* outLeft = output[0];
        float* outRight = output[1];
        for (int i = 0; i < N; ++i) {
            outLeft[i] = planar_[2 * i];
            outRight[i] = planar_[2 * i + 1];
        }
    }

    void Release() override { delete this; }

  private:
    static void Copy(const float* __restrict__ from, float* __restrict__ to) {
        for (int i = 0; i < kSamples; ++i)
            to[i] = from[i];
    }
    static void Zero(float* __restrict__ to) {
        for (int i = 0; i < kSamples; ++i)
            to[i] = 0.0f;
    }
    // True when the single-precision sum of the chunk is finite (no sample is infinite or not a
    // number, and the finite ones do not overflow together).
    static bool SumIsFinite(const float* __restrict__ samples) {
        float lanes[kLanes] = {};
        for (int i = 0; i < kSamples; i += kLanes) {
            for (int k = 0; k < kLanes; ++k)
                lanes[k] += samples[i + k];
        }
        const float sum =
            ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        return sum <= FLT_MAX && sum >= -FLT_MAX;
    }

    // The audio path through the embedder (shared code, compiled once).
    void RunAudioPath(float* wet, const float* input) { RunEmbedderPath(wet, input); }

    static float Clamp01(float w) { return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w); }

    // A linear fade of the output from the mix gain towards `target` (0 or 1) over this chunk.
    void Fade(float target, float* __restrict__ output) {
        const float g = mixGain_;
        if (g == target) {
            Copy(target == 1.0f ? wet_ : dry_, output);
            mixState_ = target == 1.0f ? MixProcessed : MixBypassed;
            return;
        }
        const float direction = g < target ? 1.0f : -1.0f;  // also -1 for a gain that is not a number
        const float first = g + direction * kFadeStep;
        const float last = g + direction * (static_cast<float>(N) / 9600.0f);
        const float step = (last - first) / static_cast<float>(N - 1);
        for (int i = 0; i < N - 1; ++i) {
            const float w = Clamp01(first + static_cast<float>(i) * step);
            output[2 * i] = w * wet_[2 * i] + (1.0f - w) * dry_[2 * i];
            output[2 * i + 1] = w * wet_[2 * i + 1] + (1.0f - w) * dry_[2 * i + 1];
        }
        const float w = Clamp01(last);  // the last frame gets exactly the end point
        output[2 * N - 2] = w * wet_[2 * N - 2] + (1.0f - w) * dry_[2 * N - 2];
        output[2 * N - 1] = w * wet_[2 * N - 1] + (1.0f - w) * dry_[2 * N - 1];
        mixGain_ = w;
        if (w == target) mixState_ = target == 1.0f ? MixProcessed : MixBypassed;
    }

    void MixOutput(bool operating, float* output) {
        switch (mixState_) {
            case MixInitial:
                mixGain_ = operating ? 1.0f : 0.0f;
                mixState_ = operating ? MixProcessed : MixBypassed;
                Copy(operating ? wet_ : dry_, output);
                break;
            case MixFadingIn:
                Fade(1.0f, output);
                break;
            case MixProcessed:
                if (operating) {
                    Copy(wet_, output);
                } else {
                    mixState_ = MixFadingOut;
                    Fade(0.0f, output);
                }
                break;
            case MixFadingOut:
                Fade(0.0f, output);
                break;
            default:  // MixBypassed
                if (operating) {
                    mixState_ = MixFadingIn;
                    Fade(1.0f, output);
                } else {
                    Copy(dry_, output);
                }
                break;
        }
    }

    // [audio-thread] The input is copied before anything is written: input and output may be
    // one buffer.
    void ProcessChunk(const float* input, float* output) {
        TakeOverConfiguration();
        Copy(input, dry_);
        Copy(input, work_);
        if (!SumIsFinite(work_)) {
            ReportInvalidInput();
            Zero(work_);
        }
        if (ForcedStateNow() != 0) {
            Copy(work_, output);
        } else {
            RunAudioPath(wet_, work_);
            const bool operating = OperatingNow();
            lastOperating_ = operating;
            MixOutput(operating, output);
        }
        PublishOutputInvalid();
    }

    alignas(64) float dry_[kSamples];
    alignas(64) float work_[kSamples];
    alignas(64) float wet_[kSamples];
    alignas(64) float planar_[kSamples];
};

template <int N>
IWatermarkProcessor* Create(CWatermarkProcessing& processing, WmSettings& settings) {
    LogProcessorCreation(QUIRAL_BUILD_ENUM);
    return new Processor<N>(processing, settings);
}

// The table, made while compiling: one processor for each possible chunk size.
template <std::size_t... Index>
consteval ProcessorFactoryTable MakeFactories(std::index_sequence<Index...>) {
    return {{{api::kPossibleChunkSizes[Index], &Create<api::kPossibleChunkSizes[Index]>}...}};
}

}  // namespace

extern constinit const ProcessorFactoryTable kProcessorFactories =
    MakeFactories(std::make_index_sequence<kChunkSizeCount>{});

}  // namespace watermark::QUIRAL_BUILD_NAMESPACE
