#pragma once
// Sample-rate conversion by a real ratio: a cascade of up to four polyphase
// FIR stages planned from the ratio. The detectors' correlators use it
// one-shot to make their references at slightly different rates.
//
// Threads: none; one converter (and its stages) is used by one thread.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace VAV {

// A symmetric low-pass prototype of `taps` coefficients designed for
// `phases` phases, taps summing to about 1. Only taps, phases and the
// coefficients are read; the header keeps the design values.
struct FilterDescriptor {
    float header[16];
    std::vector<float> coefficients;

    int taps() const noexcept { return static_cast<int>(header[0]); }
    int phases() const noexcept { return static_cast<int>(header[1]); }
};

// The converter's table of 16 filter descriptors, built once. Entries 12 to
// 15 hold the four designs; entries 0 to 11 hold none (null).
const FilterDescriptor* filterTableEntry(int index) noexcept;
// The stage's built-in prototype: 700 taps for 8 phases.
const FilterDescriptor& builtInPrototype() noexcept;

// One polyphase stage: converts blocks of interleaved float frames by its
// ratio, optionally interpolating between adjacent phases.
class CResamplerKernel {
public:
    // Flags of process and resume.
    static constexpr int kConsumed = 1; // the input block has been used up
    static constexpr int kFull = 2;     // the output buffer is ready

    CResamplerKernel();

    void setBlockSize(int frames);
    int blockSize() const noexcept { return blockSize_; }
    // Block size 32, 2 channels, built-in prototype, mode 11, ratio 1.
    void restoreDefaults();
    // Position 0, buffers zeroed, input consumed, output count = block size.
    void reset();
    void setChannels(int channels);
    int channels() const noexcept { return channels_; }
    // 1, 2: nearest phase without fraction; 10: nearest phase by the tracked
    // fraction; 11: linear; 12: quadratic B-spline; 13: cubic B-spline;
    // anything else gives silence.
    void setInterpolationMode(int mode);
    int interpolationMode() const noexcept { return mode_; }
    // Output rate / input rate of this stage.
    void setRatio(double ratio);
    double ratio() const noexcept { return ratio_; }
    // Takes the prototype (not owned; must outlive the stage), reallocates.
    void setFilter(const FilterDescriptor& filter);
    int taps() const noexcept { return taps_; }

    // Delay in input frames ((T - 1) / 2a), times the ratio when asked.
    float delay(bool inOutputFrames) const noexcept;
    int effectivePhases() const noexcept { return a_; }
    double step() const noexcept { return static_cast<double>(intAdvance_) * a_ + phaseInc_ + fracInc_; }
    int integerAdvance() const noexcept { return intAdvance_; }
    int phaseIncrement() const noexcept { return phaseInc_; }
    double fractionalIncrement() const noexcept { return fracInc_; }
    float cost() const noexcept;

    // Input buffer of blockSize x channels floats for the next process call.
    float* inputBuffer() noexcept { return input_.data(); }
    // Filters n frames of the input buffer (n < 0: the block size).
    int process(int frames);
    // The output was taken: clears kFull and continues on the same input
    // while it is not consumed.
    int resume();
    int flags() const noexcept { return flags_; }
    // The output buffer and its frame count.
    const float* output(int& frames) const noexcept
    {
        frames = outputCount_;
        return output_.data();
    }

private:
    void reallocate();
    void recompute();
    int filter(const float* in, int m);
    void evaluate(int i, int p, const float* in, float* result) const;
    float frame(int index, int channel, const float* in) const noexcept;

    int blockSize_ = 32;
    std::vector<float> input_;
    std::vector<float> output_;
    int outputCount_ = 0;
    int inputFrames_ = 0;
    int flags_ = kConsumed;
    double ratio_ = 1.0;
    int channels_ = 2;
    int mode_ = 11;
    const float* coefficients_ = nullptr;
    int taps_ = 0;
    int phases_ = 0;
    int a_ = 0;
    std::vector<float> history_;
    int inputIndex_ = 0;
    int phase_ = 0;
    double fraction_ = 0.0;
    int produced_ = 0;
    int extraDelay_ = 0;
    int historyLength_ = 0;
    int tapsPerPhase_ = 0;
    int lastFullPhase_ = 0;
    int intAdvance_ = 1;
    int phaseInc_ = 0;
    double fracInc_ = 0.0;
    std::vector<float> scratch_[4];
    std::vector<float> result_;
};

// The converter: plans a cascade for the ratio and drives its stages.
class CResample {
public:
    CResample();
    ~CResample();
    CResample(const CResample&) = delete;
    CResample& operator=(const CResample&) = delete;

    void setChannels(int channels);
    int channels() const noexcept { return channels_; }
    void setBlockSize(int frames);
    int blockSize() const noexcept { return blockSize_; }
    // 0: no filter set-up; 1 or 2: filter by rate.
    void setQuality(int quality) noexcept { quality_ = quality; }
    void setFloatSamples(bool on) noexcept { floatSamples_ = on; }
    // Rebuilds the four stages (unless keep) and plans.
    void createStages(bool keep);
    void plan();
    // Sets the cascade ratio directly (the one-shot use sets 1 before planning).
    void setCascadeRatio(double r) noexcept { cascadeRatio_ = r; }
    double cascadeRatio() const noexcept { return cascadeRatio_; }
    // The fine stage's ratio from its nominal factor and the ratio.
    void updateFineStage();
    void setRatio(double r);
    double ratio() const noexcept { return ratio_; }
    // Resets every stage and drops staged and leftover frames.
    void flush();
    // Converts up to `inputFrames` frames into at most `capacity` frames.
    // Returns the frames written, or minus the input frames not read when
    // output is left over for the next call.
    int convert(const float* input, float* output, int inputFrames, int capacity);

    int stageCount() const noexcept { return stageCount_; }
    // 1-based number of the stage with the exact ratio; 0: the cascade is exact.
    int fineStage() const noexcept { return fineStage_; }
    // Planned (numerator, denominator) of stage k (1-based).
    std::pair<int, int> stageFactor(int k) const noexcept { return factors_[static_cast<std::size_t>(k - 1)]; }
    int filterEntry(int k) const noexcept { return filterEntries_[k - 1]; }
    const CResamplerKernel& stage(int k) const noexcept { return *stages_[static_cast<std::size_t>(k - 1)]; }
    int leftover() const noexcept { return leftover_; }

private:
    void fill(int k);

    std::vector<float> inStaging_;
    std::vector<float> outStaging_;
    int stageCount_ = 1;
    int blockSize_ = 32;
    int channels_ = 2;
    int quality_ = 1;
    double ratio_ = 1.0;
    double cascadeRatio_ = 0.0;
    int fineStage_ = 1;
    double fineFactor_ = 1.0;
    double inputRate_ = 0.0;
    double outputRate_ = 0.0;
    std::unique_ptr<CResamplerKernel> stages_[4];
    std::pair<int, int> factors_[4] = {{24, 24}, {0, 0}, {0, 0}, {0, 0}};
    bool floatSamples_ = true;
    int filterEntries_[4] = {};
    const float* direct_ = nullptr;
    int directPos_ = 0;
    int directCount_ = 0;
    int leftover_ = 0;
};

// The correlators' one-shot use: converts n mono samples by `ratio` into n
// output samples (zeros after the converted ones when ratio < 1, cut at n
// when ratio > 1); the filter delay is not compensated.
void resampleOneShot(const float* input, float* output, int n, double ratio);

} // namespace VAV
