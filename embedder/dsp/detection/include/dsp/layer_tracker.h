#pragma once
// Layer continuity tracker: in multi-layer mode several watermark layers follow each other in a
// fixed cycle. The cyclic detector keeps this record inside its own to find the phase of the cycle
// in the input, decide which layer the embedder marks next, whether a watermark is present now and
// whether the payload is due now, count down to the next sync position, and reset itself after
// anomalies. With one layer every operation that tests the layer count returns at once.
//
// Members keep the names the detectors and their debug columns use. Threads: the embedding
// thread only, through its detector.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace dsp {

// Counts anomalies by code and, when debug output is on, appends "code\tvalue" lines to
// "anomaly.txt" in the current folder.
class AnomalyLog {
  public:
    static constexpr std::uint32_t kCodeCount = 7;

    // Counts the code; opens the file at the first entry (mode "a+"); a file that cannot be
    // opened is skipped silently and tried again at the next entry.
    void LogAnomaly(std::int32_t code, std::uint64_t value);

    const std::array<std::int32_t, kCodeCount>& Counters() const { return counters_; }

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::uint32_t codeCount_ = kCodeCount;
    std::array<std::int32_t, kCodeCount> counters_{};
    std::unique_ptr<std::FILE, Closer> file_;
};

// Anomaly codes written to the log.
enum AnomalyCode : std::int32_t {
    kAnomalySync = 1,           // CheckSyncAnomaly
    kAnomalyStepMismatch = 2,   // StepTracker, after a countdown
    kAnomalyMissCounting = 3,   // StepTracker, miss while counting down
    kAnomalyEarlyEnd = 4,       // StepTracker, countdown ended early
    kAnomalyDetectorReset = 5,  // the detector's reset, ResetAfterAnomaly with logging
    kAnomalySyncOffset = 6,     // AlignSyncOffset
};

struct LayerTracker {
    // As after ResetTracker, with one layer, no anomaly log and a watermark present.
    LayerTracker();

    std::unique_ptr<AnomalyLog> anomalyLog;
    std::int32_t layerAtPosition = 0;
    std::int32_t mLayerToWatermark = 0;  // 0 none yet, -1 invalid
    bool mWatermarkNowPresence = true;
    bool WatermarkNowPayload = false;
    std::int32_t syncSampleOffset = 0;
    bool eventPending = true;
    std::int32_t layerCount = 1;
    std::int32_t cycleSteps = 0;  // positions in one cycle of all layers; P = cycleSteps / layerCount
    std::vector<std::int32_t> syncPositionHistory;  // per step the detector's sync value, or -1
    std::vector<std::int32_t> confirmedHopHistory;  // per step the hop index of a valid detection, or -1
    std::int32_t NextSyncPositionCounter = 0;
    std::int32_t AnomalyType2 = 0;
    std::int32_t lateCount = 0;
    bool rescanWanted = false;
    bool searching = true;
    bool positionCounterMode = false;  // the countdown is armed
    // Block and position counters run for as long as the embedder does: 64 bits throughout.
    std::int64_t CounterSyncLayer1 = -1;
    std::int64_t blockCounter = -1;
    std::int64_t searchMark = -1;
    std::int64_t processedBlocks = 0;
    std::int32_t anomalyScore = 0;
    std::int32_t confirmCount = 0;
    std::int32_t cyclePackets = 0;
    std::int32_t missCount = 0;
    std::int32_t savedLayer = 0;
    std::int32_t stepsSinceSave = 0;
    bool dropNewest = false;
    std::int32_t WatermarkNotAuthorizedCountDown = 0;
    bool realign = false;  // the detector's own flag; no operation here touches it

    // Creates the anomaly log (the detector's debug set-up in multi-layer mode).
    void CreateAnomalyLog();
    // Logs `code` with processedBlocks when a log exists.
    void LogAnomaly(std::int32_t code);

    // Resets.
    void ResetTracker();
    void RestartTracking();
    void ForgetSync();
    void ResetAfterAnomaly(bool log);

    std::int32_t AdvanceBlocks(std::int32_t positions, bool keep);
    bool UpdateLayerAtPosition(std::int32_t hop);
    bool IsSyncReady() const;
    bool IsWithinTolerance(std::int32_t hop, std::int32_t k) const;

    // Histories.
    void PushHistories(std::int32_t syncValue, std::int32_t hopIndex, bool valid);
    void PatchLastHop(std::int32_t hopIndex);
    void DropLastStep();
    void PrefillHistories(std::int32_t a, std::int32_t b, std::int32_t c);
    // Histogram of (list[i] + 2m - i) mod m over [start, end); a negative phase becomes the first
    // maximum. Returns the count of the phase (0 for a phase outside the histogram).
    std::int32_t CountPhase(const std::vector<std::int32_t>& list, std::int32_t start, std::int32_t end,
                            std::int32_t& phase, std::int32_t modulus) const;
    bool CheckPeriodicity(std::int32_t modulus) const;

    void CheckSyncAnomaly(std::int32_t syncValue, std::int32_t hopIndex, std::int32_t hop, std::int32_t k,
                          std::int32_t frameSamples, std::int32_t& status);
    void CheckRepeatedSync(std::int32_t syncValue, std::int32_t hopIndex, std::int32_t hop, std::int32_t k,
                           std::int32_t e, bool& flag);

    std::int32_t ComputeNextSync(std::int32_t steps);
    void RealignNextSync(bool flag, bool valid, std::int32_t hop);
    void ResumeSearch();
    void InvalidateLayer();
    void RequestRescan();

    void FindLayerPhase(bool mode, std::int32_t phase, std::int32_t hop, std::int32_t modulus,
                        std::int32_t frameSamples);
    // Once per detection step of the cyclic detector in multi-layer mode.
    void StepTracker(bool valid, bool syncing, std::int32_t modulus, std::int32_t phase, std::int32_t hop,
                     std::int32_t blockSamples, std::int32_t frameSamples, float& presence);
    // The stages of a step: find the cycle's phase when due and note a late layer; count down to
    // the next sync position (counting misses on the way); or arrive at it.
    void FollowCyclePhase(bool valid, bool syncing, std::int32_t modulus, std::int32_t phase,
                          std::int32_t hop, std::int32_t frameSamples);
    void CountDownToSync(bool valid, std::int32_t phase);
    void CountMissedSync(std::int32_t phase);
    void ArriveAtSync(bool valid, std::int32_t modulus, std::int32_t phase);
    void CheckLayerSwitch(float& presence);
    void AlignSyncOffset(std::int32_t phase, std::int32_t modulus, std::int32_t blockSamples,
                         std::int32_t hop);

    // Positions per layer, P (at least 1).
    std::int32_t PositionsPerLayer() const;
    // Elapsed positions since the first layer's sync for a hop of h (0 without a sync).
    std::int64_t Elapsed(std::int32_t hop) const;
    // Layer of the cycle at position x.
    std::int32_t LayerAt(std::int64_t x) const;

  private:
    // Scratch kept between steps so that a step allocates nothing once the histories are full.
    struct PhaseCount {
        std::int64_t value;
        std::int64_t index;
        std::int32_t count;
    };
    std::int32_t CountLayerValue(std::int64_t value, std::int64_t index);
    std::size_t DistinctIndexes(std::int64_t value) const;
    std::vector<PhaseCount> phaseCounts_;
    mutable std::vector<std::int32_t> histogram_;
};

}  // namespace dsp
