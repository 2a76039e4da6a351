#pragma once
// The detector interface: before the core marks a block it looks for a watermark already present
// in its input. A detector correlates the input (summed over the selected channels, decimated by D)
// with references built from the layer's sync carrier, through its carrier filter, and reports the
// predicted frame start, the refined offset and its lock flags. The core owns exactly one detector
// or none, and calls it on the embedding thread only.
//
// Units: D = decimation (a power of two); a block is 512 full-rate frames = 512 / D decimated
// samples; B = 512 - (512 mod D) full-rate samples; N = correlation window (detection window / D);
// O = overlap (detection hop / D); F = frame length (block length / D); K = windows per frame.
//
// Errors: peak-search range errors and "fft failed" propagate; the core's entry points catch them.

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "dsp/band_params.h"
#include "dsp/candidate_history.h"
#include "dsp/carrier_filter.h"
#include "dsp/detection_context.h"
#include "dsp/layer_tracker.h"

namespace dsp {

// The decimation for a band: D = 2^e, e = the number of halvings of g = trunc(rate x 0.5 / upper
// edge) while it is above 1, limited to 1 when the rate flag is 0.
std::int32_t SelectDecimation(float sampleRate, float bandHigh, std::int32_t rateFlag);
// A core has a detector only when its band record has a detection window.
inline bool HasDetector(const BandParams& band) {
    return band.detectionWindow >= 1;
}
// B = 512 - (512 mod D).
inline std::int32_t BlockSamples(std::int32_t decimation) {
    return 512 - 512 % decimation;
}

// The predicted frame start and the sign of the last accepted peak.
struct SyncInfo {
    std::int32_t idToErase = 0;
    std::int32_t candidateId = -1;
    bool IsPeakPositive = true;
};

class Detector {
  public:
    // Window positions of a lag (see ConvertLag).
    struct LagRecord {
        std::int32_t window = 0;
        std::int32_t window2 = 0;
        float strength = 0.0f;
        std::int32_t offset = 0;
        std::uint32_t blockInStep = 0;
    };

    // A coarse peak: the window it points at, its residual lag and its strength.
    struct Candidate {
        std::int32_t window = 0;
        std::int32_t lag = 0;
        bool valid = false;
        float strength = 0.0f;
    };

    // A past lock position, in decimated samples within the frame.
    struct OffsetEntry {
        std::int32_t position = 0;
        bool valid = false;
        bool strong = false;
    };

    virtual ~Detector();

    // One call per 512-frame block: advance the window counters, search or track when due, update
    // idToErase, presence, the context's activity record and the debug line. The first word is
    // ignored by every detector.
    virtual void ProcessBlock(std::int32_t ignored, std::vector<float>& first,
                              std::vector<float>& second) = 0;
    // The buffer lengths are measured on (both detectors: the given buffer).
    virtual std::vector<float>& SelectInput(std::vector<float>& buffer) = 0;
    // Builds the carrier filter and registers it with the context (which outlives the detector);
    // opens the debug file when debugging is on.
    virtual void Setup(const BandParams& band, float sampleRate, DetectionContext& context) = 0;
    // Appends spectral coefficients to the sync-spectrum store.
    virtual void AppendSyncSpectrum(std::span<const std::complex<float>> values);
    // Turns the stored spectra into the correlator's reference banks, empties the store and sets
    // S0 = GetSyncBase().
    virtual void BuildReferences(std::int32_t valuesPerBlock, std::int32_t blocksPerFrame,
                                 std::int32_t syncSymbols) = 0;
    // The core consumed or skipped `frames` input frames; returns the frame count.
    virtual std::int32_t Shift(std::int32_t frames, std::vector<float>& buffer) = 0;
    // Forget the current hypothesis and all histories.
    virtual void ResetTracking() = 0;
    // ResetTracking, then zero the correlation input (F floats).
    virtual void Reset();
    // The refined offset reduced into [0, B).
    virtual std::int32_t GetPhase() const;
    // The window index at which S0 restarts after the last window of a frame.
    virtual std::int32_t GetSyncBase() const = 0;
    // Input samples per buffered value (1 for both detectors).
    virtual std::int32_t GetInputStride() const = 0;

    // With s blocks per step and f steps per frame: at b == s the step is complete, b = 0 and w
    // moves to the next window, or back to GetSyncBase() after the last window of a frame.
    void AdvanceCounters(std::int32_t& window, std::uint32_t& blocks) const;
    // AdvanceCounters on (S0, blockNum); 0 while a watermark is present now, else the sample
    // position B x blockNum + syncSampleOffset.
    std::int32_t GetSyncPosition();
    // ready = the buffer holds at least N decimated samples.
    bool UpdateReady(const std::vector<float>& buffer);
    bool IsWatermarkPresent() const { return presence >= 0.5f; }
    bool GetSyncingState() const;
    SyncInfo GetSyncInfo() const { return {idToErase, candidateId, IsPeakPositive}; }
    void SetFrameLength(std::int32_t value, std::int32_t& windowCounter);
    std::int32_t GetBlockLength() const { return 512 / decimation; }
    std::int32_t GetDecimation() const { return decimation; }
    std::int32_t GetBlocksPerStep() const;
    std::int32_t GetHopSamples() const { return Step() * decimation; }
    // Block index of window w in a frame of a decimated samples, c blocks on.
    std::int32_t GetBlockIndex(std::int32_t a, std::int32_t w, std::int32_t c) const;
    std::int32_t GetBufferedExcess(std::vector<float>& buffer);
    // Removes the oldest values of the selected buffer, or pads its front with zeros, so that it
    // holds O x D + a samples; returns the number removed (negative: inserted).
    std::int32_t TrimInput(std::int32_t a, std::vector<float>& buffer);

    // Windows per frame, K = (F + O - N) / (N - O) + 1 (unsigned).
    std::uint32_t WindowsPerFrame() const;
    // N, the carrier filter's window (0 before Setup).
    std::int32_t Window() const { return carrierFilter ? carrierFilter->Window() : 0; }

    // Fields read by the core.
    bool IsReady() const { return ready; }
    bool TestIsValid() const { return testIsValid; }
    std::int32_t GetLayerCount() const { return tracker.layerCount; }
    bool GetEventPending() const { return tracker.eventPending; }
    void SetEventPending(bool value) { tracker.eventPending = value; }
    std::int32_t GetLayerToWatermark() const { return tracker.mLayerToWatermark; }
    std::int32_t GetLayerAtPosition() const { return tracker.layerAtPosition; }
    bool GetWatermarkNowPresence() const { return tracker.mWatermarkNowPresence; }
    bool GetWatermarkNowPayload() const { return tracker.WatermarkNowPayload; }
    // Seconds of processed input at 48000 Hz.
    double ProcessedSeconds() const;

    // K from the band's own window, unsigned as the searches count it (1 when N == O); unlike
    // WindowsPerFrame it does not wait for the carrier filter.
    std::int32_t windowsPerFrame() const;
    // Blocks per step, (N - O) / (512 / D), from the band's own window.
    std::int32_t blocksPerStep() const;
    // Turns a lag against window w into a window, a block within the step and a residual lag.
    // m = 1: decimated samples; m = D: full-rate samples.
    void ConvertLag(std::int32_t& lag, std::int32_t w, LagRecord& record, bool first, std::int32_t m) const;

    // Lock state both detectors keep; the tests and the detection stage read it.
    std::uint32_t confirmMisses = 0;
    std::uint32_t searchScore = 0;
    std::int32_t offset_refined = 0;
    bool ConfirmOffset = true;
    std::int32_t candidateHop = -1;
    float candidateStrength = 0.0f;
    bool RefineOffsetCurr = false;
    std::vector<OffsetEntry> offsetHistory;
    CandidateHistory voteHistory{8, false};

  protected:
    // The geometry of a band: decimation D; blockLength, window and hop in full-rate samples (the
    // band record's block length, detection window and detection hop); debug: the detector writes
    // its debug file. The correlation input starts as F zeros.
    Detector(std::int32_t decimation, std::int32_t blockLength, std::int32_t window, std::int32_t hop,
             bool debug);
    Detector();
    // ((offsetRefined mod B) + B) mod B.
    std::int32_t WrapPhase(std::int32_t offsetRefined) const;
    // N - O, the decimated samples between consecutive windows (at least 1).
    std::int32_t Step() const;
    // Builds the carrier filter for the band at `sampleRate` and registers it with the context.
    void InstallCarrierFilter(const BandParams& band, float sampleRate, DetectionContext& context);
    // A coarse peak (lag, strength) against the sync base turned into a candidate whose window
    // starts on a step boundary.
    void PlaceCoarsePeak(Candidate& c, std::int32_t lag) const;
    // A record at the lock position (S0, hopIndex) with `strength`, and lag against window w
    // converted into it (first: into its window, else into window2; decimated samples); the
    // record's offset and `lag` are the residual lag.
    LagRecord RecordAtLock(std::int32_t& lag, std::int32_t w, float strength, bool first) const;
    // The lock position (S0, hopIndex, strength, offset, blockNum) from or into a record.
    void CopyRecord(const LagRecord& r);
    LagRecord BaseRecord() const;

    // The frame-long reference of one sync symbol (row 2 of the correlator): the symbol's
    // reference preceded by its last O samples, N x X samples at rate X; see FrameReferenceRate.
    void AddFrameReference(std::span<const std::complex<float>> symbol, std::int32_t valuesPerBlock,
                           std::int32_t blocksPerFrame);
    // X = (F x D / N) / D, the rate of the frame-long references.
    std::int32_t FrameReferenceRate() const;

    // The offset-history position of a record: decimated samples within the frame.
    std::int32_t HistoryPosition(const LagRecord& record) const;
    // How many history entries lie within `tolerance` of `position` (distances taken within the
    // frame); when some do and their mean distance is at least half a sample while `strength` is
    // above `threshold`, the offset is to be refined again (ConfirmOffset).
    std::int32_t AgreeWithOffsetHistory(std::int32_t position, std::int32_t tolerance, float strength,
                                        float threshold);
    // Appends an entry, dropping the oldest beyond the history's length.
    void RecordOffset(const OffsetEntry& entry);
    // Empties the vote and the offset history; the offset is to be refined again.
    void ClearOffsetHistories();
    // Forgets the hypothesis: no candidate, not locked, no misses, offsets 0, histories empty.
    void ResetLockState();

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::int32_t decimation = 1;
    std::int32_t window_ = 0;  // N, decimated samples, from the band record
    std::int32_t overlap = 0;
    std::int32_t S0 = 0;
    std::int32_t hopIndex = 0;
    float strength = 0.0f;
    std::int32_t offset = 0;
    std::uint32_t blockNum = 0;
    bool ready = false;
    bool testIsValid = false;
    bool SyncingOnGoing = false;
    float presence = 1.0f;
    float presenceSmoothing = 0.5f;
    std::int32_t idToErase = 0;
    std::int32_t candidateId = -1;
    bool IsPeakPositive = false;  // the concrete constructors set it
    std::unique_ptr<CarrierFilter> carrierFilter;
    std::int32_t frameLength = 0;
    bool strongPeak = false;
    LayerTracker tracker;

    std::vector<std::complex<float>> syncSpectra_;
    DetectionContext* context_ = nullptr;
    bool debug_ = false;
    std::unique_ptr<std::FILE, FileCloser> debugFile_;
    // Blocks between searches while no lock is valid: block length / window, at most 4.
    std::uint32_t searchInterval_ = 4;
    std::uint32_t offsetHistoryLength_ = 16;
    std::vector<float> correlationInput_;
    std::vector<float> filtered_;  // scratch of the searches
};

}  // namespace dsp
