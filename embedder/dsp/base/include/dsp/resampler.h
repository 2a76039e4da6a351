#pragma once
// Sample-rate conversion by a real ratio: a cascade of up to four polyphase
// FIR stages planned from the ratio. The detectors' correlators use it
// one-shot to make their references at slightly different rates.
//
// Threads: none; one converter (and its stages) is used by one thread.

#include "dsp/async_io.h"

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

// The stage interface: the node slots, then the stage's own.
class IResamplerKernel_1 : public IAsyncIO_1 {
  public:
    // [13] Detached, block size 32, 2 channels, built-in prototype, mode 11,
    // ratio 1, no extra delay, reset.
    virtual void restoreDefaults() = 0;
    // [14] Position 0, buffers zeroed, input consumed, output count = block size.
    virtual void reset() = 0;
    // [15] Reallocates.
    virtual void setChannels(int channels) = 0;
    // [16]
    virtual int channels() const = 0;
    // [17] 1, 2: nearest phase without fraction; 10: nearest phase by the
    // tracked fraction; 11: linear; 12: quadratic B-spline; 13: cubic
    // B-spline; anything else gives silence.
    virtual void setInterpolationMode(int mode) = 0;
    // [18]
    virtual int interpolationMode() const = 0;
    // [19] Output rate / input rate of this stage; a ratio <= 0 becomes 1.
    virtual void setRatio(double ratio) = 0;
    // [20]
    virtual double ratio() const = 0;
    // [21] Delay in input frames ((T - 1) / 2a plus the extra delay), times
    // the ratio when asked.
    virtual float delay(bool inOutputFrames) const = 0;
    // [22] and [23] Both clear the extra delay.
    virtual void clearExtraDelay() = 0;
    virtual void resetExtraDelay() = 0;
    // [24] The prototype's phases in use, a.
    virtual int effectivePhases() const = 0;
    // [25] Phases between output frames: integer advance x a + increments.
    virtual double step() const = 0;
    // [26] Work per output frame: T / L times 2, 3, 4 for modes 11, 12, 13.
    virtual float cost() const = 0;
    // [27] Frees every buffer; unless keep, allocates them again and resets.
    virtual void reallocate(bool keep) = 0;
    // [28] Phases and steps from the prototype, the ratio and the mode.
    virtual void recompute() = 0;
    // [29] Hands on a full output first, then returns the input buffer
    // (blockSize x channels floats) for the next process call.
    virtual float* inputBuffer() = 0;
};

// One polyphase stage: converts blocks of interleaved float frames by its
// ratio, optionally interpolating between adjacent phases. Without a
// controller its events go nowhere and the pull and push loops return at once.
class CResamplerKernel final : public IResamplerKernel_1, public IAsyncIO_2 {
  public:
    using IAsyncIO_1::kConsumed;
    using IAsyncIO_1::kFull;

    CResamplerKernel();

    void setBlockSize(int frames) override;
    int blockSize() const override { return blockSize_; }
    void setId(int id) override { id_ = id; }
    void attachPull(CEvent* controller) override;
    void attachPush(CEvent* controller) override;
    int process(int frames) override;
    int resume() override;
    void pullUntilFull() override;
    void pushWhileFull() override;

    void restoreDefaults() override;
    void reset() override;
    void setChannels(int channels) override;
    int channels() const override { return channels_; }
    void setInterpolationMode(int mode) override;
    int interpolationMode() const override { return mode_; }
    void setRatio(double ratio) override;
    double ratio() const override { return ratio_; }
    float delay(bool inOutputFrames) const override;
    void clearExtraDelay() override { extraDelay_ = 0; }
    void resetExtraDelay() override { extraDelay_ = 0; }
    int effectivePhases() const override { return a_; }
    double step() const override { return static_cast<double>(intAdvance_) * a_ + phaseInc_ + fracInc_; }
    float cost() const override;
    void reallocate(bool keep) override;
    void recompute() override;
    float* inputBuffer() override;

    float* output(int& frames) override;

    // Takes the prototype (not owned; must outlive the stage), reallocates.
    void setFilter(const FilterDescriptor& filter);
    int taps() const noexcept { return taps_; }
    int integerAdvance() const noexcept { return intAdvance_; }
    int phaseIncrement() const noexcept { return phaseInc_; }
    double fractionalIncrement() const noexcept { return fracInc_; }
    int flags() const noexcept { return flags_; }

  private:
    CEvent* controller() const noexcept {
        return pullController_ != nullptr ? pullController_ : pushController_;
    }
    int filter(const float* in, int m);
    void evaluate(int i, int p, const float* in, float* result) const;
    float frame(int index, int channel, const float* in) const noexcept;

    int blockSize_ = 32;
    int id_ = 0;
    CEvent* pullController_ = nullptr;
    CEvent* pushController_ = nullptr;
    // Counted so that the pull and push loops see whether an event moved a block.
    unsigned processCalls_ = 0;
    unsigned resumeCalls_ = 0;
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

// The converter: plans a cascade for the ratio and drives its stages, either
// directly (convert) or as the controller of its stages' events, itself a
// node between an outer source or sink and the cascade:
// - with a push sink attached, pulling the converter's output makes each
//   stage ask the one before it for a block, and the first stage ask the sink
//   (which writes into inputStaging() and calls process);
// - with a pull source attached, the caller pushes blocks in (inputStaging(),
//   process, pushWhileFull), each stage hands its output to the next, and the
//   last stage's output raises the source's event (the source takes it with
//   output()).
class CResample final : public CEventResampler, public IAsyncIO {
  public:
    CResample();
    ~CResample() override;
    CResample(const CResample&) = delete;
    CResample& operator=(const CResample&) = delete;

    // [0] An event of stage `id` (1-based); ids outside the cascade are ignored.
    void onEvent(int id) override;
    // [2]
    virtual int stageCount() const { return stageCount_; }
    // [3] and [4] The attached outer node, or null.
    virtual CEvent* pullSource() const { return pullSource_; }
    virtual CEvent* pushSink() const { return pushSink_; }
    // [5] blockSize x channels floats the outer node fills before process.
    virtual float* inputStaging() { return inStaging_.data(); }

    // Node slots. setBlockSize reallocates both staging buffers, flushes and
    // sets every stage's block size; attachPull and attachPush make the
    // converter every stage's controller; process hands the staged block to
    // the first stage; resume does nothing; pullUntilFull and pushWhileFull
    // run the last stage's pull and every active stage's push; drain pushes
    // an empty block in and drains every stage, so that the last partly
    // filled blocks come out.
    void setBlockSize(int frames) override;
    int blockSize() const override { return blockSize_; }
    void setId(int id) override { outerId_ = id; }
    void attachPull(CEvent* source) override;
    void attachPush(CEvent* sink) override;
    int process(int frames) override;
    int resume() override { return 0; }
    void pullUntilFull() override;
    void pushWhileFull() override;
    void drain() override;
    // The last stage's output block copied into the output staging buffer
    // (valid until the next call); the stage goes on.
    float* output(int& frames) override;

    void setChannels(int channels);
    int channels() const noexcept { return channels_; }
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

    // 1-based number of the stage with the exact ratio; 0: the cascade is exact.
    int fineStage() const noexcept { return fineStage_; }
    // Planned (numerator, denominator) of stage k (1-based).
    std::pair<int, int> stageFactor(int k) const noexcept {
        return factors_[static_cast<std::size_t>(k - 1)];
    }
    int filterEntry(int k) const noexcept { return filterEntries_[k - 1]; }
    const CResamplerKernel& stage(int k) const noexcept { return *stages_[static_cast<std::size_t>(k - 1)]; }
    int leftover() const noexcept { return leftover_; }

  private:
    void fill(int k);
    // Moves stage `from`'s output block (1-based) into stage from + 1 and
    // lets that one process it.
    void moveBlock(int from);
    CEvent* outer() const noexcept { return pushSink_ != nullptr ? pushSink_ : pullSource_; }
    void attachStages();

    std::vector<float> inStaging_;
    std::vector<float> outStaging_;
    CEvent* pullSource_ = nullptr;
    CEvent* pushSink_ = nullptr;
    int outerId_ = 0;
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

}  // namespace VAV
