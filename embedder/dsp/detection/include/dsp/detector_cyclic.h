#pragma once
// The cyclic detector: for dual-rate layers, whose sync symbols repeat in a cycle that several
// time-code layers may share. Like the third-generation detector it searches a frame-long
// reference, locks by accumulated evidence, refines the sub-block offset by a vote and confirms
// window by window; with several layers it also follows which layer is present at the current
// position through the layer tracker, and weighs misses by the band's signal activity.
//
// Threads: the embedding thread only, through the core. Errors: peak-search range errors and
// "fft failed" propagate; a debug file that cannot be opened is skipped.

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "dsp/activity_gate.h"
#include "dsp/candidate_history.h"
#include "dsp/detector.h"

namespace dsp {

class DetectorCyclic : public Detector {
  public:
    // Result of a confirmation correlation: the best reference, its lag and the strength of its
    // lead over the others.
    struct Confirmation {
        std::int32_t best = 0;
        std::int32_t lag = 0;
        float strength = 0.0f;
    };

    struct Evidence {
        std::int32_t agreeing = 0;  // n
        bool agree = false;
        std::int32_t weight = 0;
    };

    // decimation D; debug: write "detectionG3.txt"; cyclicBlockLength: the layer's sub-block
    // length; packetBlocks: packet length / block length; cyclicSymbols: symbols of one cycle's
    // packets; channels: the level divisor of the activity analyser.
    DetectorCyclic(std::int32_t decimation, bool debug, std::int32_t cyclicBlockLength,
                   const BandParams& band, std::int32_t packetBlocks, std::int32_t cyclicSymbols,
                   std::int32_t channels);
    ~DetectorCyclic() override;

    void ProcessBlock(std::int32_t ignored, std::vector<float>& input, std::vector<float>& second) override;
    std::vector<float>& SelectInput(std::vector<float>& buffer) override { return buffer; }
    void Setup(const BandParams& band, float sampleRate, DetectionContext& context) override;
    void BuildReferences(std::int32_t valuesPerBlock, std::int32_t blocksPerFrame,
                         std::int32_t syncSymbols) override;
    std::int32_t Shift(std::int32_t frames, std::vector<float>& buffer) override;
    void ResetTracking() override;
    std::int32_t GetSyncBase() const override;
    std::int32_t GetInputStride() const override { return 1; }

    std::int32_t OffsetRefined() const { return offset_refined; }
    std::int32_t layerCount() const { return tracker.layerCount; }

    // The lock state machine, the offset history, the confirmation acceptance and the
    // refinement, on candidates the caller scripts (the searches feed them from correlations).
    bool Evaluate(Candidate& c, bool ok, int level);
    Evidence UpdateOffsetHistory(const LagRecord& r, bool valid);
    bool ConfirmEvaluate(Confirmation cc);
    void ApplyRefinement(bool force, const Candidate& c, const Confirmation& cc, bool found,
                         OffsetCandidate fr);
    void ShiftCounters(std::int32_t frames);
    void AdjustAfterShift(std::int32_t delta);
    void ClearHistories();
    // Whether a frame-long confirmation of the history buffer re-anchors the layer cycle.
    static bool RescanAccepts(const Confirmation& u, std::int32_t syncBase, std::int32_t k,
                              std::int32_t cyclePeriod);

    // State the tests and the detection stage read, beside the base's lock state.
    std::int32_t slotAdjust = 0;
    std::int32_t cyclePeriod;
    std::int32_t excerptHalf = 8;
    std::uint32_t searchCount = 0;
    std::int32_t lastLayer = 0;
    bool changePending = true;
    std::int32_t blocksSinceChange = 0;
    ActivityGate gate;

  private:
    void Step(std::int32_t a, std::vector<float>& input, std::vector<float>& second);
    void Search(std::vector<float>& input, std::vector<float>& second);
    bool CoarseSearch(Candidate& c);
    Confirmation ConfirmSearch(std::span<float> buffer, std::int32_t inputLength, int mode);
    void Refine(bool force, const Candidate& c, const Confirmation& cc, const std::vector<float>& input);
    bool FineSearch(std::int32_t w, const std::vector<float>& input, OffsetCandidate& fr);
    std::int32_t Score(std::int32_t position, std::int32_t tolerance) const;
    void WriteDebugAndTrackLayer();

    std::vector<float> peakExcerpt_;
    std::int32_t frameReferences_ = 0;  // references of row 2
    std::vector<float> filteredSecond_;
};

}  // namespace dsp
