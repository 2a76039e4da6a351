/*
 * Finds and tracks a cyclic sync pattern by correlating band-filtered input with stored
 * references. ProcessBlock runs Search when it is due: a coarse search over a frame feeds the lock
 * state machine, a held lock adds a confirmation against other references, and a refinement votes
 * on the full-rate offset. S0 and blockNum hold the position, offset and offset_refined the
 * remainder in decimated and full-rate samples. Setup and then BuildReferences must run before
 * blocks are processed, and Shift must follow each move of the input's start to keep counters and
 * histories aligned.
 */
#include "dsp/detector_cyclic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "dsp/band_params.h"
#include "dsp/carrier_filter.h"
#include "dsp/correlator.h"
#include "dsp/detection_context.h"
#include "detector_parts.h"

namespace dsp {

namespace {

using detail::FloorMod;

// A lag record's strength above which a history that agrees only on average re-opens the refinement.
constexpr float kConfirmOffsetStrength = 6.8f;

// Values below 2, including zero and negatives, give 1; 12 gives 8.
std::int32_t largestPowerOfTwoAtMost(std::int32_t x) {
    std::int32_t p = 1;
    while (p * 2 <= x)
        p *= 2;
    return p;
}

}  // namespace

DetectorCyclic::DetectorCyclic(std::int32_t decimation, bool debug, std::int32_t cyclicBlockLength,
                               const BandParams& band, std::int32_t packetBlocks, std::int32_t cyclicSymbols,
                               std::int32_t channels)
    : Detector(decimation, band.blockLength, band.detectionWindow, band.detectionHop, debug),
      cyclePeriod(cyclicBlockLength / decimation),
      gate(band, static_cast<std::uint32_t>(std::max(channels, 1))),
      peakExcerpt_(band.layerCount > 1 ? 33u : 17u, 0.0f) {
    voteHistory = CandidateHistory(band.layerCount < 2 ? 8u : 32u, band.layerCount > 1);
    voteHistory.fresh = band.layerCount > 1;
    tracker.layerCount = band.layerCount;
    tracker.cyclePackets = cyclicSymbols;
    // A step is counted in whole blocks before the cycle length is divided by it. Block length
    // 4096, 2 layers, 8 packet blocks and a 1024-sample step of two 512-sample blocks give 65536 /
    // 1024 = 64 steps. A step shorter than a block leaves cycleSteps at 0 instead of dividing by
    // zero.
    const std::int64_t b = BlockSamples(decimation);
    const std::int64_t perStep = ((band.detectionWindow - band.detectionHop) / b) * 512;
    tracker.cycleSteps = perStep > 0 ? static_cast<std::int32_t>(static_cast<std::int64_t>(band.blockLength) *
                                                                 band.layerCount * packetBlocks / perStep)
                                     : 0;
    if (band.layerCount > 1) tracker.mWatermarkNowPresence = false;
    candidateHop = -1;
    tracker.ResetTracker();
}

DetectorCyclic::~DetectorCyclic() = default;

// The base is the first window of a reference group whose number is a power of two. With 8 windows
// per frame and 48 references there are 6 groups, so group 4 is used and the base is 32. Fewer
// references than one group, or no filter yet, give the base of group 1. Since the result depends
// on the reference count, it changes while references are being added.
std::int32_t DetectorCyclic::GetSyncBase() const {
    const std::int32_t k = windowsPerFrame();
    const std::int32_t r = carrierFilter ? carrierFilter->Correlator().ReferenceCount() : 0;
    if (r / k < 1) return k;
    return k * largestPowerOfTwoAtMost(r / k);
}

void DetectorCyclic::Setup(const BandParams& band, float sampleRate, DetectionContext& context) {
    InstallCarrierFilter(band, sampleRate, context);
    // Only the address is kept, so the context must outlive this detector. FineSearch uses it
    // without a null check, which is why Setup has to come before block processing.
    context_ = &context;

    if (!debug_) return;
    debugFile_.reset(std::fopen("detectionG3.txt", "w"));
    // A file that cannot be opened turns the debug output off without an error, and then no
    // anomaly log is created either.
    if (!debugFile_) return;
    if (tracker.layerCount < 2) {
        std::fputs(detail::kDebugColumns, debugFile_.get());
    } else {
        std::fputs(
            "counter\tSyncingOnGoing\ttestIsValid\tS0\tidToErase\toffset\toffset_"
            "refined\tstrength\tblockNum\t"
            "IsPeakPositive\tmLayerToWatermark\tmWatermarkNowPresence\tWatermarkNowPayload\tAnomalyType2\t"
            "CounterSyncLayer1\tNextSyncPositionCounter\tWatermarkNotAuthorizedCountDown",
            debugFile_.get());
        if (!tracker.anomalyLog) tracker.CreateAnomalyLog();
    }
    std::fputs("\n", debugFile_.get());
}

void DetectorCyclic::BuildReferences(std::int32_t valuesPerBlock, std::int32_t blocksPerFrame,
                                     std::int32_t syncSymbols) {
    const std::int32_t d = decimation;
    const std::int32_t n = window_;
    const std::int32_t o = overlap;
    const std::int32_t f = frameLength;
    const std::int32_t k = windowsPerFrame();
    CarrierFilter& filter = *carrierFilter;
    const std::size_t perSymbol = static_cast<std::size_t>(std::max(valuesPerBlock, 0)) *
                                  static_cast<std::size_t>(std::max(blocksPerFrame, 0));
    const std::int32_t stored =
        perSymbol > 0 ? static_cast<std::int32_t>(syncSpectra_.size() / perSymbol) : 0;
    // Also reached when either block dimension is zero or negative, because perSymbol is then 0
    // and no stored symbol can be counted.
    if (stored < 1) throw std::logic_error("no sync spectra to build references from");
    auto symbol = [&](std::int32_t j) {
        return std::span<const std::complex<float>>(
            syncSpectra_.data() + perSymbol * static_cast<std::size_t>(j), perSymbol);
    };
    // The frame whose tail precedes every symbol: the largest power of two not above s.
    const std::int32_t h = std::min(largestPowerOfTwoAtMost(std::max(syncSymbols, 1)), stored - 1);
    // With 6 sync symbols and 7 stored ones, h is min(4, 6) = 4. The limit stored - 1 keeps the
    // index inside the spectra when fewer symbols were appended than announced.
    detail::BuildWindowReferences(filter, symbol, h, stored, valuesPerBlock, blocksPerFrame, d, n, o, f, k);
    frameReferences_ = 0;
    for (std::int32_t j = 0; j < stored; ++j) {
        // A single layer needs one frame reference, taken from symbol h. With several layers each
        // symbol gets its own, so ConfirmSearch can tell which of them a frame matches.
        if (tracker.layerCount < 2 && j != h) continue;
        AddFrameReference(symbol(j), valuesPerBlock, blocksPerFrame);
        ++frameReferences_;
    }
    const double rates[] = {static_cast<double>(FrameReferenceRate())};
    filter.FinaliseReferences(rates, 2, true);

    // The symbol spans point into this vector, so it is emptied after the last use. Another build
    // needs the spectra appended again, or it throws.
    syncSpectra_.clear();
    // S0 is set last because GetSyncBase counts the references just added.
    S0 = GetSyncBase();
}

// --- block processing ----------------------------------------------------------------------

void DetectorCyclic::ProcessBlock(std::int32_t, std::vector<float>& input, std::vector<float>& second) {
    // FineSearch raises this flag again when it runs, and the value is then reported to the
    // context as this block's activity. Activity and debug rows are written even if the input is
    // not ready.
    RefineOffsetCurr = false;
    AdvanceCounters(S0, blockNum);
    if (ready) Step(frameLength, input, second);
    if (context_) context_->RecordActivity(RefineOffsetCurr);
    WriteDebugAndTrackLayer();
}

void DetectorCyclic::Step(std::int32_t a, std::vector<float>& input, std::vector<float>& second) {
    const bool several = tracker.layerCount > 1;
    const std::int32_t bps = blocksPerStep();
    // A single layer or a held lock searches at the start of a step, and every searchInterval_
    // blocks while the result is not valid. Several layers without a lock instead wait until a
    // full step of blocks has passed since the last search mark, whatever blockNum says.
    bool due;
    if (!several || SyncingOnGoing)
        due = blockNum == 0 || (!testIsValid && blockNum % searchInterval_ == 0);
    else
        due = tracker.blockCounter - tracker.searchMark >= bps;
    if (due) Search(input, second);

    if (testIsValid) {
        // The hop index is split into frame and step, then turned into a block number. With 32
        // blocks per frame, 8 steps of 4 blocks, hop 15, adjustment 6 and blockNum 3, the sum is
        // 69; it passes the frame end at 64 and wraps to 37. While the result is not valid,
        // idToErase keeps its last value.
        const std::int32_t r = a / (512 / decimation);
        const std::int32_t t = std::max(a / (window_ - overlap), 1);
        std::int32_t id =
            (hopIndex / t) * r + (hopIndex % t) * bps + slotAdjust + static_cast<std::int32_t>(blockNum);
        if (slotAdjust != 0 && id >= (hopIndex / t + 1) * r) id -= r;
        idToErase = id;
    }
    candidateId = (testIsValid || (several && SyncingOnGoing)) ? GetBlockIndex(a, S0, 0) : -1;

    // One layer gives a plain 1 or 0. With several layers the value moves towards 1 on a valid
    // result and otherwise loses a quarter, so 0.8 becomes 0.6; while the gate reports nothing
    // present it is held.
    if (!several)
        presence = SyncingOnGoing ? 1.0f : 0.0f;
    else if (gate.Present())
        presence = testIsValid ? presenceSmoothing * presence + (1.0f - presenceSmoothing) : presence * 0.75f;
}

void DetectorCyclic::Search(std::vector<float>& input, std::vector<float>& second) {
    const bool several = tracker.layerCount > 1;
    CarrierFilter& filter = *carrierFilter;
    CircCorrelator& corr = filter.Correlator();
    const std::int32_t n = window_;
    const std::int32_t k = windowsPerFrame();
    filter.Filter(filtered_, input, false, true);
    tracker.DropLastStep();

    const bool wasLocked = SyncingOnGoing;
    corr.ResetInput();
    Candidate c;
    // Only the first window of the frame buffer is refreshed here. The rest is what Shift left
    // there, so the coarse search covers more than the newest window.
    std::copy_n(filtered_.begin(), std::min<std::size_t>(static_cast<std::size_t>(n), filtered_.size()),
                correlationInput_.begin());
    corr.ProcessInput(correlationInput_, frameLength, 2, false, true, false);

    bool ok = CoarseSearch(c);
    if (several) ok = gate.Update(input, ok);
    const int level = gate.LevelClass();
    // Evaluate can take or drop the lock, so SyncingOnGoing has to be read again below, and
    // wasLocked keeps the state from before.
    testIsValid = Evaluate(c, ok, level);

    Confirmation cc;
    if (SyncingOnGoing) {
        // This replaces the correlator's input and masks part of filtered_, so it must follow the
        // coarse search.
        cc = ConfirmSearch(filtered_, static_cast<std::int32_t>(input.size()), 0);
    } else {
        candidateHop = -1;
        candidateStrength = 0.0f;
    }
    // The vote is forced right after a new lock, and also during a realignment with fresh votes.
    // It comes before ConfirmEvaluate because the refinement works from the offset and the raw
    // confirmation lag that ConfirmEvaluate would replace.
    Refine(SyncingOnGoing && (!wasLocked || (tracker.realign && voteHistory.fresh)), c, cc, input);
    if (SyncingOnGoing) {
        // Always evaluated: it keeps the candidate hop and the tracker's sync checks current.
        const bool confirmed = ConfirmEvaluate(cc);
        testIsValid = testIsValid && confirmed;
    }
    // A window of -1 marks a search that had neither a lock nor a strong peak.
    tracker.PushHistories((SyncingOnGoing || strongPeak) ? S0 : -1, hopIndex, testIsValid);

    if (several && SyncingOnGoing && (tracker.rescanWanted || tracker.CounterSyncLayer1 < 0) &&
        tracker.CheckPeriodicity(k)) {
        filter.Filter(filteredSecond_, second, false, true);
        const auto length = static_cast<std::int32_t>(filteredSecond_.size());
        const std::int32_t base = GetSyncBase();
        // Frames of the longer history are tried from the oldest on, and the first accepted one
        // ends the scan. The whole frames after it decide how many history entries are filled in:
        // a hit at t = 0 in a buffer of three frames leaves 2 frames, or 2 * k entries.
        for (std::int32_t t = 0; t + frameLength <= length; t += frameLength) {
            const Confirmation u = ConfirmSearch(
                std::span<float>(filteredSecond_.data() + t, static_cast<std::size_t>(frameLength)),
                static_cast<std::int32_t>(input.size()), 2);
            if (RescanAccepts(u, base, k, cyclePeriod)) {
                const std::int32_t frames = (length - frameLength - t) / frameLength;
                tracker.PrefillHistories(frames * k, k, base + k);
                break;
            }
        }
    }

    tracker.StepTracker(testIsValid, SyncingOnGoing, k, GetSyncBase(), blocksPerStep(),
                        BlockSamples(decimation), decimation * frameLength, presence);

    // With one layer, an offset of even one sample withdraws the valid result until it has been
    // corrected. This runs after StepTracker, so the tracker has already counted the detection.
    if (!several && testIsValid && std::abs(offset_refined) >= 1) {
        tracker.WatermarkNowPayload = false;
        testIsValid = false;
    }
}

bool DetectorCyclic::RescanAccepts(const Confirmation& u, std::int32_t syncBase, std::int32_t k,
                                   std::int32_t cyclePeriod) {
    // 3072 decimated samples is the lag of the layer after the sync at the default band's
    // decimation; it is kept as it stands for other bands.
    return u.strength > 5.5f && u.best == syncBase / k + 1 &&
           std::fabs(static_cast<float>(std::abs(u.lag) - 3072)) / static_cast<float>(cyclePeriod) < 0.02f;
}

bool DetectorCyclic::CoarseSearch(Candidate& c) {
    CircCorrelator& corr = carrierFilter->Correlator();
    const std::int32_t f = frameLength;
    const std::int32_t column =
        tracker.layerCount < 2 ? 0
                               : std::min(largestPowerOfTwoAtMost(frameReferences_), frameReferences_ - 1);
    float energy = 0.0f;
    PeakSearchExtras extras;
    extras.energy = &energy;
    // The search spans half a frame to each side, f + 1 lags for an even f, and the same count
    // turns the energy into a mean. Strength is therefore the peak in multiples of the
    // correlation's RMS value.
    const CorrelationPeak peak = corr.SearchPeak(std::max(column, 0), -f / 2, f / 2, 2, true, extras);
    c.strength =
        energy != 0.0f ? std::fabs(peak.value) / std::sqrt(energy / static_cast<float>(f + 1)) : 0.0f;
    PlaceCoarsePeak(c, peak.lag);
    // Zero energy makes the search unusable with several layers, while a single layer still goes
    // on with a strength of 0.
    return energy != 0.0f || tracker.layerCount < 2;
}

// --- lock state machine --------------------------------------------------------------------

bool DetectorCyclic::Evaluate(Candidate& c, bool ok, int level) {
    const bool several = tracker.layerCount > 1;
    const bool valid = c.strength > 6.8f;
    // Must be set before UpdateOffsetHistory, which stores it with the new position.
    strongPeak = c.strength > 8.8f;
    c.valid = valid;  // the refinement's fine search runs only on a valid coarse peak
    strength = c.strength;
    const LagRecord r = RecordAtLock(c.lag, c.window, c.strength, true);

    // Read before the new entry is recorded, so that the first peak after a clear is not taken for
    // a jump.
    const bool hadHistory = !offsetHistory.empty();
    const Evidence ev = UpdateOffsetHistory(r, valid);
    const std::int32_t k = windowsPerFrame();
    // For one layer with a search interval of 4, 2 blocks per step and 8 windows per frame, the
    // limit is 3 + 8 = 11. Three agreeing strong peaks then lock on the third: the sums are 4, 9
    // and 14.
    const std::int32_t lockAt =
        several ? 13 : std::max(static_cast<std::int32_t>(searchInterval_) - blocksPerStep() + 1, 0) + k;
    // Several layers tolerate 12 misses in the first half of the layers, which includes the unset
    // layer -1, and 40 after that.
    const std::uint32_t maxMisses = !several
                                        ? static_cast<std::uint32_t>(k / 2)
                                        : (tracker.mLayerToWatermark < tracker.layerCount / 2 ? 12u : 40u);

    if (SyncingOnGoing) {
        tracker.mWatermarkNowPresence = false;
        // A search without supporting evidence costs the lock some credit but leaves the stored
        // position alone. A usable search adds the gate's level to the misses, an unusable one is
        // counted by the gate instead. While the credit lasts the result still counts as valid.
        if (!ev.agree && !strongPeak && ev.weight < 7) {
            if (ok)
                confirmMisses += static_cast<std::uint32_t>(level);
            else
                gate.Count();
            SyncingOnGoing = confirmMisses <= maxMisses;
            if (!SyncingOnGoing) tracker.ResumeSearch();
            return SyncingOnGoing;
        }
        // Strong evidence at a place the history does not support means that the position has
        // jumped. The histories are cleared so that old positions cannot outvote the new one.
        if (!ev.agree && hadHistory) {
            tracker.ResetAfterAnomaly(true);
            tracker.realign = true;
            ClearHistories();
        }
        SyncingOnGoing = true;
        testIsValid = true;
        searchScore = 0;
        searchCount = 0;
        gate.ResetCount();
        // Misses are unsigned, so the difference is tested in signed arithmetic before
        // subtracting. Five misses and three agreeing entries leave two.
        if (strongPeak || static_cast<std::int64_t>(confirmMisses) - ev.agreeing <= 0)
            confirmMisses = 0;
        else
            confirmMisses -= static_cast<std::uint32_t>(ev.agreeing);
        // A weaker agreeing peak renews the lock without moving it, which keeps small errors out
        // of S0 and blockNum.
        if (strongPeak || (several && tracker.realign && ev.weight >= 7)) CopyRecord(r);
        return SyncingOnGoing;
    }

    if (valid || (ev.agree && std::fabs(c.strength) > 0.0f)) {
        bool lock;
        if (!several) {
            searchScore += strongPeak ? 4u : (valid ? 2u : 0u);
            lock = ev.agreeing + static_cast<std::int32_t>(searchScore) > lockAt;
        } else {
            const std::int32_t n = ev.agreeing;
            const std::int32_t w = ev.weight;
            searchScore = static_cast<std::uint32_t>(std::max(w, 0));
            // n counts agreeing entries before the new one is stored, while w includes it. A
            // weight of n or n + 1 therefore means that the agreement rests on weak peaks, worth 1
            // each.
            const bool nearWeight = n == w || n == w - 1;
            tracker.mWatermarkNowPresence =
                !(strongPeak || (valid && ev.agree) || (w >= 4 && !nearWeight && n >= 2));
            // A lock needs a weight above 13, or exactly 13 with at least five agreeing entries
            // that are not all weak. Two agreeing strong peaks weigh 8 + 3 = 11 and do not lock;
            // three weigh 12 + 4 = 16 and do.
            lock = !(w <= 13 && (w < 13 || n < 5 || nearWeight));
        }
        if (!lock) {
            ConfirmOffset = true;
        } else {
            tracker.RestartTracking();
            searchScore = 0;
            searchCount = 0;
            testIsValid = true;
            SyncingOnGoing = true;
            gate.ResetCount();
            if (several) tracker.mLayerToWatermark = -1;
            confirmMisses = 0;
            ConfirmOffset = true;
        }
    } else {
        tracker.mWatermarkNowPresence = presence < 0.56f && (presence < 0.3f || c.strength < 5.5f);
        // A failed search takes back 2 points, stopping at zero because the score is unsigned.
        searchScore = searchScore >= 2 ? searchScore - 2 : 0;
    }
    // Before a lock, the position follows the newest coarse peak whether or not it was accepted.
    CopyRecord(r);
    // Votes are dropped once when the count of searches without a lock reaches 230, so that stale
    // offsets do not decide a later lock.
    if (searchCount == 230) voteHistory.Reset();
    ++searchCount;
    return SyncingOnGoing;
}

std::int32_t DetectorCyclic::Score(std::int32_t position, std::int32_t tolerance) const {
    const std::int32_t f = frameLength;
    std::int32_t score = 0;
    std::int32_t strongCount = 0;
    for (const OffsetEntry& e : offsetHistory) {
        const std::int32_t d = detail::NearestInFrame(position - e.position, f);
        if (std::abs(d) > tolerance) continue;
        // A weak peak counts 1, a valid one 2 and a valid strong one 4. Two or more strong entries
        // earn their number plus one on top.
        score += !e.valid ? 1 : (e.strong ? 4 : 2);
        if (e.valid && e.strong) ++strongCount;
    }
    if (strongCount > 1) score += strongCount + 1;
    return score;
}

DetectorCyclic::Evidence DetectorCyclic::UpdateOffsetHistory(const LagRecord& r, bool valid) {
    const bool several = tracker.layerCount > 1;
    const std::int32_t f = frameLength;
    const std::int32_t tol = several ? 3 : 8 / decimation;
    const std::int32_t pos = HistoryPosition(r);
    Evidence ev;
    ev.agreeing = AgreeWithOffsetHistory(pos, tol, r.strength, kConfirmOffsetStrength);
    ev.agree = ev.agreeing > 0;

    std::int32_t best = 0;
    std::int32_t bestPosition = pos;
    bool haveBest = false;
    // A rival position is looked for only under a lock, with a full history that does not agree
    // completely. Rivals are scored before the new entry is stored, and on equal scores the later
    // entry wins.
    if (SyncingOnGoing && offsetHistory.size() >= offsetHistoryLength_ &&
        ev.agreeing < static_cast<std::int32_t>(offsetHistoryLength_)) {
        for (const OffsetEntry& e : offsetHistory) {
            if (e.position == pos) continue;
            const std::int32_t s = Score(e.position, tol);
            if (!haveBest || s >= best) {
                best = s;
                bestPosition = e.position;
                haveBest = true;
            }
        }
    }
    RecordOffset({pos, valid, strongPeak});
    // Scored after recording, so the new position contributes to its own weight.
    ev.weight = Score(pos, tol);

    // If both the new position and the rival carry weight but lie at least two tolerances apart,
    // the agreement is withdrawn. Evaluate can then treat the new position as a jump even though
    // some entries match it.
    if (haveBest && ev.weight > 5 && best > 7) {
        const std::int32_t d = detail::NearestInFrame(bestPosition - pos, f);
        if (std::abs(d) >= 2 * tol) ev.agree = false;
    }
    return ev;
}

// --- confirmation --------------------------------------------------------------------------

DetectorCyclic::Confirmation DetectorCyclic::ConfirmSearch(std::span<float> buffer, std::int32_t inputLength,
                                                           int mode) {
    CircCorrelator& corr = carrierFilter->Correlator();
    const std::int32_t n = window_;
    const std::int32_t o = overlap;
    const std::int32_t k = windowsPerFrame();
    const std::int32_t bps = blocksPerStep();
    const std::int32_t blockLen = 512 / decimation;
    const std::int32_t base = GetSyncBase();
    const bool frames = mode == 2;

    std::int32_t length, row, lo, hi, count, references, skipFrom, skipTo;
    if (!frames) {
        length = n;
        row = 0;
        skipFrom = base;
        skipTo = base + k;
        lo = -(n / 4) - 1;
        hi = n / 4 + 1;
        references = corr.ReferenceCount();
        count = references;
        // Mask the part of the block before the first full window, as the third-generation
        // confirmation does.
        detail::MaskBeforeFirstWindow(buffer, inputLength, std::max(n - o, 1), S0, blockNum, n, blockLen, bps,
                                      base);
    } else {
        length = frameLength;
        row = 2;
        skipFrom = base / k;
        skipTo = skipFrom + 1;
        lo = -frameLength / 2;
        hi = frameLength / 2;
        references = frameReferences_;
        count = corr.ReferenceCount() / k;
    }

    corr.ResetInput();
    corr.ProcessInput(buffer.first(std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(length))),
                      length, row, false, frames, false);

    struct Entry {
        float peak = 0.0f;
        std::int32_t lag = 0;
        float strongest = 0.0f;
        std::int32_t strongestLag = 0;
        bool used = false;
    };
    std::vector<Entry> entries(static_cast<std::size_t>(std::max(references, 0)));
    float energy = 0.0f;
    for (std::int32_t i = 0; i < references; ++i) {
        if (i >= skipFrom && i < skipTo) continue;
        CorrelationPeak strongest;
        float centre = 0.0f;
        PeakSearchExtras extras;
        extras.energy = &energy;
        extras.strongest = &strongest;
        extras.centreValue = &centre;
        const CorrelationPeak p = corr.SearchPeak(i, lo, hi, row, frames, extras);
        entries[static_cast<std::size_t>(i)] = {p.value, p.lag, strongest.value, strongest.lag, true};
    }

    // The energy variable is passed to each of the searches, and here it is divided by the number
    // of references times the number of lags to give a common noise level.
    const float rms =
        count > 0 ? std::sqrt(energy / (static_cast<float>(count) * static_cast<float>(hi - lo + 1))) : 0.0f;
    auto magnitude = [&](const Entry& e) { return std::fabs(frames ? e.strongest : e.peak); };

    Confirmation result;
    std::int32_t best = -1;
    for (std::int32_t i = 0; i < references; ++i) {
        const Entry& e = entries[static_cast<std::size_t>(i)];
        if (e.used && (best < 0 || magnitude(e) > magnitude(entries[static_cast<std::size_t>(best)])))
            best = i;
    }
    // With no reference outside the skipped range there is nothing to compare, and the default
    // result is returned.
    if (best < 0) return result;
    const Entry& b = entries[static_cast<std::size_t>(best)];
    result.best = best;
    result.lag = frames ? b.strongestLag : b.lag;

    // h is the number of cycle periods in the lag, counting a period from three quarters of its
    // length: 0.8 gives 1 and 0.7 gives 0. Shifted by that many cycles, a reference in the same
    // group can match too, so it is kept out of the runner-up.
    const float q = static_cast<float>(result.lag) / static_cast<float>(cyclePeriod);
    const auto h = static_cast<std::int32_t>(q + (result.lag >= 0 ? 0.25f : -0.25f));
    std::int32_t excluded = -1;
    const std::int32_t group = frames ? 1 : k;
    if (h != 0 && best - h >= 0 && (best - h) / group == best / group) excluded = best - h;
    float second = 0.0f;
    for (std::int32_t i = 1; i < references; ++i) {
        const Entry& e = entries[static_cast<std::size_t>(i)];
        if (i == best || i == excluded || !e.used) continue;
        second = std::max(second, magnitude(e));
    }
    // The strength is the lead over the runner-up, not the peak height, so two equally good
    // references give 0.
    result.strength = rms != 0.0f ? (magnitude(b) - second) / rms : 0.0f;
    return result;
}

bool DetectorCyclic::ConfirmEvaluate(Confirmation cc) {
    const bool several = tracker.layerCount > 1;
    const std::int32_t k = windowsPerFrame();
    const std::int32_t bps = blocksPerStep();
    // Rewrites cc.lag as the remainder to the nearest block. The argument is a copy, so the
    // caller's confirmation keeps its raw lag.
    const LagRecord r = RecordAtLock(cc.lag, cc.best, cc.strength, false);
    const std::int32_t b = cc.lag;
    // The remainder is folded to within half a cycle around zero: with a period of 64, a lag of 60
    // becomes -4.
    std::int32_t g =
        static_cast<std::int32_t>(FloorMod(static_cast<std::int64_t>(b) + cyclePeriod, cyclePeriod));
    if (g > cyclePeriod / 2) g -= cyclePeriod;

    const float threshold = several ? 1.0f : 0.5f;
    const std::int32_t limit = several ? 3 : 1;
    bool ok = std::fabs(cc.strength) > threshold;
    ConfirmOffset = ConfirmOffset || (g != 0 && ok);
    ok = ok && std::abs(g) <= limit;
    // The hop continues the last candidate by one, and S0 is not at the start of a frame, where
    // the sequence could begin again.
    const bool follows = (S0 % k != 0) && r.window2 == candidateHop + 1;
    const std::int32_t hopBefore = candidateHop;
    const float strengthBefore = candidateStrength;

    bool result;
    if (ok) {
        slotAdjust = 0;
        if (r.blockInStep != blockNum || std::abs(b) > limit) {
            const auto blockLen = static_cast<std::uint32_t>(512 / decimation);
            const auto period = static_cast<std::uint32_t>(std::max(cyclePeriod, 1));
            // Adding half a period rounds to the nearest whole cycle, which is then turned into
            // blocks. Blocks of 128, a period of 512, block 3 and lag 0 give 640 / 512 = 1 cycle,
            // or 4 blocks. The unsigned arithmetic expects the sum not to be negative.
            const auto numerator = static_cast<std::uint32_t>(
                static_cast<std::int32_t>(blockLen * r.blockInStep) + cyclePeriod / 2 - b);
            slotAdjust = static_cast<std::int32_t>(numerator / period * (period / blockLen));
        }
        offset = g;
        std::int32_t status = 0;
        // The anomaly check and the patch come before hopIndex and candidateHop are overwritten,
        // because the patch needs the previous candidate.
        tracker.CheckSyncAnomaly(r.window, r.window2, bps, k, decimation * frameLength, status);
        if (follows) tracker.PatchLastHop(candidateHop);
        strength = r.strength;
        candidateStrength = r.strength;
        hopIndex = r.window2;
        candidateHop = r.window2;
        result = true;
    } else {
        // One weak confirmation is bridged if it continues a candidate that was clearly above the
        // threshold: more than 1.5 with several layers, more than 1.0 with one.
        result = candidateHop > 0 && follows && candidateStrength > threshold + 0.5f;
        if (several) {
            bool repeated = false;
            tracker.CheckRepeatedSync(S0, r.window2, bps, k, GetSyncBase(), repeated);
            result = result || repeated;
        }
        if (result) hopIndex = r.window2;
        strength = cc.strength;
        // One layer forgets the candidate after a failure, so it cannot bridge two in a row.
        // Several layers keep even a failed candidate if its strength reaches 0.1.
        if (!several || strength < 0.1f) {
            candidateHop = -1;
            candidateStrength = 0.0f;
        } else {
            candidateHop = r.window2;
            candidateStrength = r.strength;
        }
    }
    // The values saved at the top are used because both branches above may have replaced the
    // candidate. A continued sequence takes back one miss.
    if (hopBefore > 0 && follows && (ok || strengthBefore > threshold + 0.5f))
        confirmMisses = confirmMisses > 0 ? confirmMisses - 1 : 0;
    return result;
}

// --- refinement ----------------------------------------------------------------------------

void DetectorCyclic::Refine(bool force, const Candidate& c, const Confirmation& cc,
                            const std::vector<float>& input) {
    // ConfirmOffset is the switch for the whole refinement, which stays idle until a disagreement,
    // a failed lock attempt, a new lock or a cleared history opens it.
    if (!ConfirmOffset) return;
    const bool several = tracker.layerCount > 1;
    OffsetCandidate fr{0, 0, 0.0f, true};
    bool found = false;
    if ((several && (searchScore > 0 || force)) || (context_ && context_->IsQuiet() && c.valid))
        found = FineSearch(c.window, input, fr);
    ApplyRefinement(force, c, cc, found, fr);
}

void DetectorCyclic::ApplyRefinement(bool force, const Candidate& c, const Confirmation& cc, bool found,
                                     OffsetCandidate fr) {
    if (!ConfirmOffset) return;
    const bool several = tracker.layerCount > 1;
    const std::int32_t d = decimation;
    const std::int32_t b = BlockSamples(d);
    const std::int32_t votePeriod = (512 / d) * d;
    // The coarse offset is scaled to full-rate samples and wrapped to a block, so that it can be
    // compared with the fine offset.
    const std::int32_t ref = WrapOffset((static_cast<std::int64_t>(d) * offset) % b, b);
    int required = several ? 2 : 1;
    OffsetCandidate rc{ref, 0, 0.0f, IsPeakPositive};

    if (!SyncingOnGoing || force) {
        if (found) {
            voteHistory.Append(fr, votePeriod);
            // A good fine peak also upgrades the newest coarse entry, which raises its score in
            // later searches: above 6 it counts 2, above 8 it counts 4.
            if (several && fr.strength > 6.0f && !offsetHistory.empty()) {
                offsetHistory.back().valid = true;
                offsetHistory.back().strong = fr.strength > 8.0f;
            }
        }
        // A forced vote is adopted whatever its support, since a new lock needs a starting offset
        // and polarity.
        if (force) {
            OffsetCandidate result;
            voteHistory.Vote(rc, result, b, 8, true, false, required);
            offset_refined = result.offset;
            IsPeakPositive = result.polarity;
        }
        return;
    }

    // Once the sync is ready, small offsets only collect votes and the position is left alone.
    if (tracker.IsSyncReady() && several && std::abs(ref) <= 17) {
        if (found) voteHistory.Append(fr, votePeriod);
        return;
    }

    const bool close = cc.strength > 0.5f && c.lag == cc.lag;
    const bool far = std::abs(ref) > 17;
    if (!far && !close) return;
    bool fineReference = false;
    if (found && close && !far) {
        fineReference = true;
        // One vote is enough if the fine offset lies within one decimated sample of the coarse one
        // and is itself at least that large. At decimation 4, a fine offset of 6 against a coarse
        // one of 4 qualifies.
        if (std::abs(fr.offset - ref) < d && std::abs(fr.offset) >= d) required = 1;
    } else {
        const bool nearFine =
            !found || std::abs(WrapOffset(static_cast<std::int64_t>(fr.offset) - ref, b)) < 18;
        // A large coarse offset that the fine search does not contradict replaces a refined offset
        // more than 17 samples away, without a vote.
        if (far && nearFine &&
            std::abs(WrapOffset(static_cast<std::int64_t>(offset_refined) - ref, b)) > 17) {
            offset_refined = ref;
            return;
        }
        if (!found) return;
    }

    // The new position is tried before the vote. ConvertLag moves whole blocks of the fine offset
    // into the window and block counters, and if the vote falls short the saved record puts them
    // back.
    const LagRecord saved = BaseRecord();
    LagRecord base = saved;
    ConvertLag(fr.offset, c.window, base, true, d);
    CopyRecord(base);
    fr.offset = WrapOffset(fr.offset, votePeriod);
    voteHistory.Append(fr, votePeriod);
    const OffsetCandidate reference = fineReference ? fr : rc;
    OffsetCandidate result;
    const int v = voteHistory.Vote(reference, result, b, 17, false, several, required);
    if (v < required) {
        CopyRecord(saved);
    } else {
        offset_refined = result.offset;
        IsPeakPositive = result.polarity;
    }
    // A result of 1 can be adopted when one vote was required, but the refinement stays open until
    // the vote reaches 2.
    ConfirmOffset = v < 2;
}

bool DetectorCyclic::FineSearch(std::int32_t w, const std::vector<float>& input, OffsetCandidate& fr) {
    CorrelationPeak peak;
    float wv = 0.0f;
    // The window is counted from the sync base and clamped, so the column stays within one frame
    // of references.
    const std::int32_t column = std::clamp(w - GetSyncBase(), 0, windowsPerFrame() - 1);
    const std::int32_t peakClass = detail::SearchFinePeak(*carrierFilter, *context_, input, column,
                                                          decimation, window_, peakExcerpt_, peak, wv);
    // Unlike the single-layer detector, the vote weighs the magnitude.
    if (peakClass != 0) fr = {peak.lag, peakClass, std::fabs(wv), wv >= 0.0f};
    // Set even when no peak was found, because the activity reported to the context counts
    // searches, not hits.
    RefineOffsetCurr = true;
    return peakClass != 0;
}

// --- shifting and resets -------------------------------------------------------------------

std::int32_t DetectorCyclic::Shift(std::int32_t frames, std::vector<float>& buffer) {
    const std::int32_t d = decimation;
    if (static_cast<std::int64_t>(SelectInput(buffer).size()) < frames / d) return frames;
    const std::int32_t b = BlockSamples(d);
    const std::int32_t n = window_;

    // f is the distance to the nearest whole number of blocks: with blocks of 512, a shift of 520
    // gives 8 and one of 500 gives -12. With several layers, a distance beyond the excerpt half
    // plus 2 resets the tracker.
    std::int32_t f = static_cast<std::int32_t>(FloorMod(static_cast<std::int64_t>(frames) + b, b));
    if (f > b / 2) f -= b;
    if (tracker.layerCount > 1 && f != 0 && std::abs(f) > excerptHalf + 2) tracker.ResetAfterAnomaly(false);

    // The counters must move first, since they use the offset that AdjustAfterShift overwrites.
    ShiftCounters(frames);

    detail::ShiftCorrelationInput(correlationInput_, frames, d, b, frameLength, n, searchInterval_);

    // A shift other than one block is taken to have absorbed the refined offset, which is
    // therefore zeroed and passed on as the change to apply to the histories.
    if (frames != b) {
        const std::int32_t old = offset_refined;
        offset_refined = 0;
        AdjustAfterShift(old);
    }
    return frames;
}

void DetectorCyclic::ShiftCounters(std::int32_t frames) {
    const std::int32_t d = decimation;
    const std::int32_t n = window_;
    const std::int32_t o = overlap;
    const std::int32_t k = windowsPerFrame();
    const std::int32_t bps = std::max(blocksPerStep(), 1);
    const std::int32_t blockLen = 512 / d;
    const std::int32_t w0 = GetSyncBase();
    const std::int64_t base = static_cast<std::int64_t>(w0) * (n - o);
    const std::int64_t cycle = std::max<std::int64_t>(static_cast<std::int64_t>(n - o) * k, 1);
    const std::int64_t bpf = static_cast<std::int64_t>(bps) * k;

    // Positions move with the input and wrap within the frame that starts at the sync base. With
    // base and cycle both 4096 and a move of 128, position 8000 becomes 8128 and 8100 becomes
    // 4132.
    for (OffsetEntry& e : offsetHistory)
        e.position = static_cast<std::int32_t>(base + FloorMod(frames / d + e.position - base, cycle));

    const std::int64_t pos =
        static_cast<std::int64_t>(blockLen) * (bps * S0 + static_cast<std::int32_t>(blockNum)) - offset;
    // Taken before S0 and blockNum change, as the number of blocks moved is the difference between
    // old and new.
    const std::int64_t old = blockNum + static_cast<std::int64_t>(S0 - w0) * bps;
    const auto x = static_cast<std::int64_t>(
        std::floor(static_cast<double>(base + FloorMod(frames / d + pos - base, cycle)) / blockLen + 0.5));
    S0 = static_cast<std::int32_t>(x / bps);
    blockNum = static_cast<std::uint32_t>(x % bps);
    // The difference is taken modulo a frame, so with 32 blocks per frame a move from block 31 to
    // block 0 counts as 1.
    const std::int64_t g = FloorMod(
        static_cast<std::int64_t>(blockNum) + static_cast<std::int64_t>(S0 - w0) * bps + bpf - old, bpf);
    // Rounding near the frame end can land on the first window of the next frame, which is brought
    // back here.
    if (S0 >= w0 + k) S0 -= k;
    tracker.AdvanceBlocks(static_cast<std::int32_t>(g), blockNum != 0);
}

void DetectorCyclic::AdjustAfterShift(std::int32_t delta) {
    const std::int32_t d = decimation;
    offset = offset_refined / d;
    if (delta == 0) return;
    // Large changes make the old votes and positions useless, so they are cleared; 42 is exempt
    // and shifted like a small change.
    if (std::abs(delta) > 8 && std::abs(delta) != 42) {
        ClearHistories();
        return;
    }
    voteHistory.Shift(delta, (512 / d) * d);
    if (tracker.layerCount > 1) {
        for (OffsetEntry& e : offsetHistory)
            e.position -= delta / d;
        return;
    }
    const std::int32_t f = frameLength;
    const std::int32_t pos =
        (512 / d) * (blocksPerStep() * S0 + static_cast<std::int32_t>(blockNum)) - offset_refined / d;
    // With one layer, the repeats of the newest position are replaced by as many weak entries at
    // the current position, so agreement survives the shift without the old grades.
    const std::int32_t k = detail::RepeatsOfNewest(offsetHistory, f);
    offsetHistory.assign(static_cast<std::size_t>(k), OffsetEntry{pos, false, false});
}

void DetectorCyclic::ClearHistories() {
    ClearOffsetHistories();
    RefineOffsetCurr = false;
}

// Detector::Reset calls this before it zeroes the correlation input.
void DetectorCyclic::ResetTracking() {
    ResetLockState();
    tracker.ResetTracker();
}

void DetectorCyclic::WriteDebugAndTrackLayer() {
    const bool several = tracker.layerCount > 1;
    if (debug_ && debugFile_) {
        std::FILE* file = debugFile_.get();
        // The order of the values has to match the header written in Setup, which also differs
        // between one layer and several.
        if (!several) {
            std::fprintf(file, "%d\t%d\t%d\t%d\t%d\t%d\t%lf\t%d\t%d\t%d\t%d", SyncingOnGoing ? 1 : 0,
                         testIsValid ? 1 : 0, S0, idToErase, offset, offset_refined,
                         static_cast<double>(strength), static_cast<int>(blockNum), IsPeakPositive ? 1 : 0,
                         ConfirmOffset ? 1 : 0, RefineOffsetCurr ? 1 : 0);
        } else {
            std::fprintf(file, "%.3lf\t%d\t%d\t%d\t%d\t%d\t%d\t%lf\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d",
                         static_cast<double>(BlockSamples(decimation)) *
                             static_cast<double>(tracker.processedBlocks) / 48000.0,
                         SyncingOnGoing ? 1 : 0, testIsValid ? 1 : 0, S0, idToErase, offset, offset_refined,
                         static_cast<double>(strength), static_cast<int>(blockNum), IsPeakPositive ? 1 : 0,
                         tracker.mLayerToWatermark, tracker.mWatermarkNowPresence ? 1 : 0,
                         tracker.WatermarkNowPayload ? 1 : 0, tracker.AnomalyType2,
                         static_cast<int>(tracker.CounterSyncLayer1), tracker.NextSyncPositionCounter,
                         tracker.WatermarkNotAuthorizedCountDown);
        }
        std::fputs("\n", file);
        // Flushing after each row keeps the log complete up to the last block if the run stops
        // early.
        std::fflush(file);
    }
    if (!several) return;
    if (tracker.mLayerToWatermark != lastLayer) {
        lastLayer = tracker.mLayerToWatermark;
        changePending = true;
        blocksSinceChange = 0;
    }
    // Blocks with both flags down do not count. After a layer change, realign is cleared on the
    // 38th counted block, when the counter first exceeds 36, and once per change.
    if (!tracker.WatermarkNowPayload && !tracker.mWatermarkNowPresence) return;
    if (blocksSinceChange > 36 && changePending) {
        tracker.realign = false;
        changePending = false;
    }
    ++blocksSinceChange;
}

}  // namespace dsp
