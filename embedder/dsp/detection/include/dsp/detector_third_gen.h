#pragma once
// The third-generation detector: for layers whose rate flag is not 2. Finds where in the
// repeating sync frame of the layer's carrier the input lies (coarse search over a frame-long
// reference), locks once enough evidence agrees, confirms the lock window by window against every
// sync symbol, refines the sub-block offset by a vote over recent fine peaks, and follows the
// input the core consumes. Beside that it estimates how strongly an existing mark is embedded.
//
// Threads: the embedding thread only, through the core. Errors: peak-search range errors and
// "fft failed" propagate; a debug file that cannot be opened is skipped.

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "dsp/candidate_history.h"
#include "dsp/detector.h"

namespace dsp {

// Estimate, from the strengths of coarse and confirmation peaks, of how strongly an existing
// mark is embedded; works only while |scale| > 1.
struct EmbedStrengthEstimator {
    std::int32_t confirmWindow = 7;
    float confirmSlope = 0.9416666f;
    float confirmIntercept = 0.2583333f;
    float searchSlope = 1.166666f;
    float searchIntercept = 0.133333f;
    float lowLogThreshold = 1.09f;
    float scale = 0.0f;
    float probaEmbedAtLeastQ7 = 0.0f;
    float probability = 0.0f;
    std::vector<float> searchLogs;   // keeps 1 entry
    std::vector<float> confirmLogs;  // keeps up to confirmWindow entries

    bool Active() const { return scale > 1.0f || scale < -1.0f; }
    // Outputs 0, both histories emptied.
    void Clear();
    void UpdateSearch(float x);
    // Pushes log10 of a confirmation peak ratio and updates the output.
    void UpdateConfirm(float ratio);
    // 1 when the newest entry is above slope + intercept, else sum - (entries x slope +
    // intercept) limited to 0 .. 1.
    static float EvaluateLogs(float sum, const std::vector<float>& history, float slope, float intercept);
};

class DetectorThirdGen : public Detector {
  public:
    // decimation D; blockLength, window, hop: the band record's block length, detection window
    // and detection hop (full-rate samples); debug: write "detectionG3.txt".
    DetectorThirdGen(std::int32_t decimation, std::int32_t blockLength, std::int32_t window, std::int32_t hop,
                     bool debug);
    ~DetectorThirdGen() override;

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
    const EmbedStrengthEstimator& Estimator() const { return estimator_; }

    // The lock state machine, the offset history and the confirmation acceptance, on candidates
    // the caller scripts (the searches feed them from correlations).
    bool Evaluate(Candidate& c);
    std::int32_t UpdateOffsetHistory(const LagRecord& r);
    bool ConfirmEvaluate(const Candidate& rc);
    void AdjustAfterShift(std::int32_t delta);
    // The refinement after the lock state machine, given the fine search's outcome (found, fr).
    void ApplyRefinement(bool justLocked, const Candidate& c, bool found, OffsetCandidate fr);
    void ClearHistories();

    // A coarse or lag record's strength above which it counts as valid (2 more: strong).
    float validThreshold = 6.8f;

  private:
    void Search(std::vector<float>& input);
    void CoarseSearch(Candidate& c);
    void Refine(bool justLocked, const Candidate& c, const std::vector<float>& input);
    bool FineSearch(std::int32_t w, const std::vector<float>& input, OffsetCandidate& fr);
    bool Confirm(std::vector<float>& filtered, std::int32_t inputLength);
    void WriteDebugLine();

    std::vector<float> peakExcerpt_ = std::vector<float>(17, 0.0f);
    EmbedStrengthEstimator estimator_;
};

}  // namespace dsp
