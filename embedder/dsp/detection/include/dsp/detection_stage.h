#pragma once
// The detection stage of the core: holds the one detector the core may have, the two input
// buffers in which the incoming audio (summed over the marked channels) accumulates between
// detections, and the detection context they share. Without a detector every query answers its
// default, feeding is skipped and detection never runs.
//
// Threads: the thread that drives the core only. Errors: detector construction, set-up and
// processing errors propagate to the core's entry points.

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/band_params.h"
#include "dsp/detection_context.h"
#include "dsp/detector.h"

namespace dsp {

class DetectorThirdGen;
class DetectorCyclic;

class DetectionStage {
  public:
    // What the block marking reads of the detector.
    struct MarkingInfo {
        SyncInfo sync;                     // defaults (0, -1, true) while not active
        float probaEmbedAtLeastQ7 = 0.0f;  // third-generation detector only
    };

    DetectionStage();
    ~DetectionStage();
    DetectionStage(const DetectionStage&) = delete;
    DetectionStage& operator=(const DetectionStage&) = delete;

    // Makes the detector for the band (a cyclic one for rate flag 2, else a third-generation
    // one), replacing any earlier one; the stage is not configured until SetUp.
    Detector& CreateDetector(std::int32_t decimation, bool debug, const BandParams& band,
                             std::int32_t cyclicBlockLength, std::int32_t packetBlocks,
                             std::int32_t cyclicSymbols, std::int32_t channels);
    // The detector's Setup with the stage's context; the stage is then active and configured.
    void SetUp(const BandParams& band, float sampleRate);
    // The detector's Reset; both buffers back to their lengths of zeros.
    void Reset();
    // Appends `frames` values to both buffers: the sum of the channels whose bit (i mod 32) is
    // set in `mask`, from interleaved input of `channels` channels.
    void FeedBlock(std::span<const float> interleaved, std::int32_t channels, std::int32_t frames,
                   std::uint32_t mask);
    void AppendSyncSpectrum(std::span<const std::complex<float>> values);
    void BuildReferences(bool enabled, std::int32_t valuesPerBlock, std::int32_t blocksPerFrame,
                         std::int32_t syncSymbols);
    // One block's detection, bracketed by the context's block calls.
    void RunDetection();
    // The core consumed `frames` samples (negative: inserted zeros); `lag` is what the detector
    // keeps beyond its overlap.
    void Consume(std::int32_t frames, std::int32_t lag);
    // Detection runs from now on when a detector is set up.
    void EnableDetection() { active_ = configured_; }

    std::int32_t SyncPosition();
    MarkingInfo GetMarkingInfo() const;
    // testIsValid when configured, else empty.
    std::vector<bool> ValidityList() const;

    bool IsReady() const;
    std::int32_t LayerCount() const;
    bool EventPending() const;
    void SetEventPending(bool value);
    bool SyncingState() const;
    std::int32_t Phase() const;
    bool WatermarkPresent() const;
    std::int32_t LayerToWatermark() const;
    std::int32_t LayerAtPosition() const;
    bool WatermarkNowPresent() const;
    bool WatermarkNowPayload() const;
    std::int32_t HopSamples() const;
    std::int32_t BufferedExcess();
    std::int32_t ExcessOverHop() const;

    bool Active() const { return active_; }
    bool Configured() const { return configured_; }
    Detector* ActiveDetector() const { return active_detector_.get(); }
    const std::vector<float>& DetectionBuffer() const { return detection_; }
    const std::vector<float>& HistoryBuffer() const { return history_; }
    std::int32_t DetectionLength() const { return detectionLength_; }
    std::int32_t HistoryLength() const { return historyLength_; }

  private:
    DetectorThirdGen* thirdGen_ = nullptr;
    DetectorCyclic* cyclic_ = nullptr;
    std::unique_ptr<Detector> active_detector_;
    bool active_ = false;
    bool configured_ = false;
    std::vector<float> detection_;
    std::vector<float> history_;
    DetectionContext context_;
    std::int32_t detectionLength_ = 0;
    std::int32_t historyLength_ = 0;
};

}  // namespace dsp
