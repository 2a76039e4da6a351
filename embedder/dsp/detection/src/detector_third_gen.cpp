#include "dsp/detector_third_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dsp/band_params.h"
#include "dsp/carrier_filter.h"
#include "dsp/correlator.h"
#include "dsp/detection_context.h"
#include "detector_parts.h"

namespace dsp {

namespace {

void push(std::vector<float>& history, float value, std::size_t limit) {
    if (history.size() >= limit && !history.empty()) history.erase(history.begin());
    history.push_back(value);
}

float sum(const std::vector<float>& v) {
    float s = 0.0f;
    for (float x : v)
        s += x;
    return s;
}

using detail::FloorMod;

}  // namespace

// --- estimator -----------------------------------------------------------------------------

void EmbedStrengthEstimator::Clear() {
    probaEmbedAtLeastQ7 = 0.0f;
    probability = 0.0f;
    searchLogs.clear();
    confirmLogs.clear();
}

float EmbedStrengthEstimator::EvaluateLogs(float sum, const std::vector<float>& history, float slope,
                                           float intercept) {
    if (history.empty()) return 0.0f;
    if (history.back() > slope + intercept) return 1.0f;
    const float v = sum - (static_cast<float>(history.size()) * slope + intercept);
    return std::clamp(v, 0.0f, 1.0f);
}

void EmbedStrengthEstimator::UpdateSearch(float x) {
    if (!Active()) return;
    push(searchLogs, std::log10(std::fabs(x)), 1);
    if (scale > 0.0f)
        probability = EvaluateLogs(sum(searchLogs), searchLogs, searchSlope, searchIntercept);
    else
        probability = lowLogThreshold > searchLogs.back() ? 1.0f : 0.0f;
}

void EmbedStrengthEstimator::UpdateConfirm(float ratio) {
    if (!Active()) return;
    push(confirmLogs, std::log10(ratio), static_cast<std::size_t>(confirmWindow));
    float p = probability;
    if (scale > 0.0f && p < 1.0f)
        p = std::max(p, EvaluateLogs(sum(confirmLogs), confirmLogs, confirmSlope, confirmIntercept));
    probaEmbedAtLeastQ7 = scale * p;
}

// --- construction --------------------------------------------------------------------------

DetectorThirdGen::DetectorThirdGen(std::int32_t decimation, std::int32_t blockLength, std::int32_t window,
                                   std::int32_t hop, bool debug)
    : Detector(decimation, blockLength, window, hop, debug) {
    candidateHop = -1;
    ResetTracking();
}

DetectorThirdGen::~DetectorThirdGen() = default;

std::int32_t DetectorThirdGen::GetSyncBase() const {
    const std::int32_t k = windowsPerFrame();
    const std::int32_t r = carrierFilter ? carrierFilter->Correlator().ReferenceCount() : 0;
    return r / k > 0 ? (r / k - 1) * k : 0;
}

void DetectorThirdGen::Setup(const BandParams& band, float sampleRate, DetectionContext& context) {
    InstallCarrierFilter(band, sampleRate, context);
    context_ = &context;

    const float q = band.effectiveQuality;
    const float p = band.secondQuality;
    estimator_.scale = p > 0.0f ? (q - p) * 3.0f : 0.0f;

    if (!debug_) return;
    debugFile_.reset(std::fopen("detectionG3.txt", "w"));
    if (!debugFile_) return;
    std::fputs(detail::kDebugColumns, debugFile_.get());
    if (estimator_.Active()) std::fputs("\tprobaEmbedAtLeastQ7", debugFile_.get());
    std::fputs("\n", debugFile_.get());
}

void DetectorThirdGen::BuildReferences(std::int32_t valuesPerBlock, std::int32_t blocksPerFrame,
                                       std::int32_t syncSymbols) {
    const std::int32_t d = decimation;
    const std::int32_t n = window_;
    const std::int32_t o = overlap;
    const std::int32_t f = frameLength;
    const std::int32_t k = windowsPerFrame();
    CarrierFilter& filter = *carrierFilter;
    auto symbol = [&](std::int32_t j) {
        const auto from = static_cast<std::size_t>(j) * static_cast<std::size_t>(valuesPerBlock) *
                          static_cast<std::size_t>(blocksPerFrame);
        const std::size_t count =
            static_cast<std::size_t>(valuesPerBlock) * static_cast<std::size_t>(blocksPerFrame);
        if (from + count > syncSpectra_.size()) throw std::out_of_range("sync spectra missing for a symbol");
        return std::span<const std::complex<float>>(syncSpectra_.data() + from, count);
    };

    // Rows 0 and 1: the last symbol's tail precedes every symbol's windows.
    detail::BuildWindowReferences(filter, symbol, syncSymbols - 1, syncSymbols, valuesPerBlock,
                                  blocksPerFrame, d, n, o, f, k);
    // Row 2: one frame-long reference of the last symbol.
    AddFrameReference(symbol(syncSymbols - 1), valuesPerBlock, blocksPerFrame);
    const double rates[] = {static_cast<double>(FrameReferenceRate())};
    filter.FinaliseReferences(rates, 2, false);

    syncSpectra_.clear();
    S0 = GetSyncBase();
}

// --- block processing ----------------------------------------------------------------------

void DetectorThirdGen::ProcessBlock(std::int32_t, std::vector<float>& input, std::vector<float>&) {
    const std::int32_t k = windowsPerFrame();
    RefineOffsetCurr = false;
    AdvanceCounters(S0, blockNum);
    hopIndex = hopIndex - (hopIndex % k) + S0 - GetSyncBase();

    if (ready) {
        if ((!testIsValid && blockNum % searchInterval_ == 0) || blockNum == 0) Search(input);
        if (testIsValid) {
            candidateId = -1;
            idToErase = GetBlockIndex(frameLength, hopIndex, 0);
        }
    }
    presence = GetSyncingState() ? 1.0f : 0.0f;
    if (context_) context_->RecordActivity(RefineOffsetCurr);
    WriteDebugLine();
}

void DetectorThirdGen::WriteDebugLine() {
    if (!debug_ || !debugFile_) return;
    std::fprintf(debugFile_.get(), "%d\t%d\t%d\t%d\t%d\t%d\t%lf\t%d\t%d\t%d\t%d", SyncingOnGoing ? 1 : 0,
                 testIsValid ? 1 : 0, S0, idToErase, offset, offset_refined, static_cast<double>(strength),
                 static_cast<int>(blockNum), IsPeakPositive ? 1 : 0, ConfirmOffset ? 1 : 0,
                 RefineOffsetCurr ? 1 : 0);
    if (estimator_.Active())
        std::fprintf(debugFile_.get(), "\t%lf", static_cast<double>(estimator_.probaEmbedAtLeastQ7));
    std::fputs("\n", debugFile_.get());
    std::fflush(debugFile_.get());
}

void DetectorThirdGen::Search(std::vector<float>& input) {
    CarrierFilter& filter = *carrierFilter;
    CircCorrelator& corr = filter.Correlator();
    const std::int32_t n = window_;
    filter.Filter(filtered_, input, false, true);
    const bool wasLocked = SyncingOnGoing;

    corr.ResetInput();
    Candidate c;
    std::copy_n(filtered_.begin(), std::min<std::size_t>(static_cast<std::size_t>(n), filtered_.size()),
                correlationInput_.begin());
    corr.ProcessInput(correlationInput_, frameLength, 2, false, false, false);

    CoarseSearch(c);
    Evaluate(c);
    Refine(!wasLocked && SyncingOnGoing, c, input);

    testIsValid = SyncingOnGoing && offset_refined == 0;
    if (SyncingOnGoing && (wasLocked || (context_ && context_->HistoryLength() <= 1))) {
        // The confirmation always runs while locked: it keeps the candidate hop and the
        // estimator up to date even in blocks that cannot be valid.
        const bool confirmed = Confirm(filtered_, static_cast<std::int32_t>(input.size()));
        testIsValid = testIsValid && confirmed;
    } else {
        candidateHop = -1;
        candidateStrength = 0.0f;
    }
}

void DetectorThirdGen::CoarseSearch(Candidate& c) {
    CircCorrelator& corr = carrierFilter->Correlator();
    const std::int32_t f = frameLength;
    float energy = 0.0f;
    PeakSearchExtras extras;
    extras.energy = &energy;
    const CorrelationPeak peak = corr.SearchPeak(0, -f / 2, f / 2, 2, false, extras);
    c.strength =
        energy != 0.0f ? std::fabs(peak.value) / std::sqrt(energy / static_cast<float>(f + 1)) : 0.0f;
    PlaceCoarsePeak(c, peak.lag);
}

bool DetectorThirdGen::Evaluate(Candidate& c) {
    const bool valid = c.strength > validThreshold;
    const bool strong = c.strength > validThreshold + 2.0f;
    c.valid = valid;  // the refinement's fine search runs only on a valid coarse peak
    strength = c.strength;

    const LagRecord r = RecordAtLock(c.lag, c.window, c.strength, true);

    const bool hadHistory = !offsetHistory.empty();
    const std::int32_t h = UpdateOffsetHistory(r);
    const bool agree = h > 0 && std::fabs(c.strength) > 0.0f;

    const std::int32_t k = windowsPerFrame();
    const std::int32_t lockAt =
        std::max(static_cast<std::int32_t>(searchInterval_) - blocksPerStep() + 1, 0) + k / 2;
    const auto maxMisses = static_cast<std::uint32_t>(k / 4);

    if (SyncingOnGoing) {
        if (!agree && !strong) {
            ++confirmMisses;
            SyncingOnGoing = confirmMisses <= maxMisses;
            estimator_.UpdateSearch(c.strength);
            return SyncingOnGoing;
        }
        if (!agree && strong && hadHistory) ClearHistories();
        confirmMisses = 0;
        searchScore = 0;
        testIsValid = true;
        SyncingOnGoing = true;
        if (strong) CopyRecord(r);
        estimator_.UpdateSearch(c.strength);
        return SyncingOnGoing;
    }

    if (valid || agree) {
        searchScore += strong ? 4u : (valid ? 2u : 0u);
        if (static_cast<std::int32_t>(searchScore) + h > lockAt) {
            confirmMisses = 0;
            searchScore = 0;
            testIsValid = true;
            SyncingOnGoing = true;
        }
        ConfirmOffset = true;
        estimator_.UpdateSearch(c.strength);
    } else {
        estimator_.Clear();
        searchScore = searchScore >= 2 ? searchScore - 2 : 0;
    }
    CopyRecord(r);
    return SyncingOnGoing;
}

std::int32_t DetectorThirdGen::UpdateOffsetHistory(const LagRecord& r) {
    const std::int32_t pos = HistoryPosition(r);
    const std::int32_t agreeing = AgreeWithOffsetHistory(pos, 8 / decimation, r.strength, validThreshold);
    RecordOffset({pos, false, false});
    return agreeing;
}

void DetectorThirdGen::Refine(bool justLocked, const Candidate& c, const std::vector<float>& input) {
    if (!ConfirmOffset) return;
    OffsetCandidate fr{0, 0, 0.0f, true};
    const bool found = context_ && context_->IsQuiet() && c.valid ? FineSearch(c.window, input, fr) : false;
    ApplyRefinement(justLocked, c, found, fr);
}

void DetectorThirdGen::ApplyRefinement(bool justLocked, const Candidate& c, bool found, OffsetCandidate fr) {
    if (!ConfirmOffset) return;
    const std::int32_t b = 512 - (512 % decimation);
    const std::int32_t votePeriod = (512 / decimation) * decimation;
    const std::int32_t ref = WrapOffset((static_cast<std::int64_t>(decimation) * offset) % b, b);
    OffsetCandidate rc{ref, 0, 0.0f, IsPeakPositive};

    if (!testIsValid || justLocked) {
        if (found) voteHistory.Append(fr, votePeriod);
        if (justLocked) {
            OffsetCandidate result;
            voteHistory.Vote(rc, result, b, 8, true, false, 1);
            offset_refined = result.offset;
            IsPeakPositive = result.polarity;
        }
        return;
    }

    const bool farFine = found && std::abs(WrapOffset(static_cast<std::int64_t>(fr.offset) - ref, b)) > 17;
    const bool farOld = std::abs(WrapOffset(static_cast<std::int64_t>(offset_refined) - ref, b)) > 17;
    if (!farFine && std::abs(ref) > 17 && farOld) {
        offset_refined = ref;
        return;
    }
    if (!found) return;
    LagRecord base = BaseRecord();
    ConvertLag(fr.offset, c.window, base, true, decimation);
    CopyRecord(base);
    fr.offset = WrapOffset(fr.offset, votePeriod);
    voteHistory.Append(fr, votePeriod);
    OffsetCandidate result;
    const int v = voteHistory.Vote(rc, result, b, 17, false, false, 1);
    if (v > 0) {
        offset_refined = result.offset;
        IsPeakPositive = result.polarity;
    }
    ConfirmOffset = v < 2;
}

bool DetectorThirdGen::FineSearch(std::int32_t w, const std::vector<float>& input, OffsetCandidate& fr) {
    CorrelationPeak peak;
    float wv = 0.0f;
    const std::int32_t column = w - GetSyncBase();
    const std::int32_t peakClass = detail::SearchFinePeak(*carrierFilter, *context_, input, column,
                                                          decimation, window_, peakExcerpt_, peak, wv);
    if (peakClass != 0) fr = {peak.lag, peakClass, wv, wv >= 0.0f};
    RefineOffsetCurr = true;
    return peakClass != 0;
}

bool DetectorThirdGen::Confirm(std::vector<float>& filtered, std::int32_t inputLength) {
    CircCorrelator& corr = carrierFilter->Correlator();
    const std::int32_t n = window_;
    const std::int32_t o = overlap;
    const std::int32_t k = windowsPerFrame();
    const std::int32_t bps = blocksPerStep();
    const std::int32_t blockLen = 512 / decimation;
    const std::int32_t base = GetSyncBase();
    const std::int32_t s = corr.ReferenceCount() / k;

    detail::MaskBeforeFirstWindow(filtered, inputLength, n - o, S0, blockNum, n, blockLen, bps, base);

    corr.ResetInput();
    const std::int32_t e = (blockNum != 0 ? 1 : 0) + S0 - base;
    const std::int32_t first = e < k ? e : 0;
    corr.ProcessInput(filtered, n, 0, false, false, false);

    float energy = 0.0f;
    std::int32_t best = -1;
    float bestValue = 0.0f;
    std::int32_t bestLag = 0;
    std::vector<float> peaks(static_cast<std::size_t>(std::max(s, 0)), 0.0f);
    for (std::int32_t i = 0; i < s; ++i) {
        PeakSearchExtras extras;
        extras.energy = &energy;
        const CorrelationPeak p = corr.SearchPeak(first + i * k, 0, n / 2, 0, false, extras);
        peaks[static_cast<std::size_t>(i)] = p.value;
        if (best < 0 || std::fabs(p.value) > std::fabs(bestValue)) {
            best = i;
            bestValue = p.value;
            bestLag = p.lag;
        }
    }
    float second = 0.0f;
    for (std::int32_t i = 0; i < s; ++i)
        if (i != best) second = std::max(second, std::fabs(peaks[static_cast<std::size_t>(i)]));

    const float rms = s > 0 ? std::sqrt(energy / static_cast<float>(s * (n / 2 + 1))) : 0.0f;
    Candidate rc;
    rc.window = first + std::max(best, 0) * k;
    rc.lag = bestLag;
    rc.strength = rms != 0.0f ? (std::fabs(bestValue) - second) / rms : 0.0f;

    if (rms != 0.0f) estimator_.UpdateConfirm(std::fabs(bestValue) / rms);
    return ConfirmEvaluate(rc);
}

bool DetectorThirdGen::ConfirmEvaluate(const Candidate& rc) {
    const std::int32_t k = windowsPerFrame();
    std::int32_t lag = rc.lag;
    const LagRecord r = RecordAtLock(lag, rc.window, rc.strength, false);

    const bool same = r.window2 == S0 || rc.window < GetSyncBase();
    const bool ok = same && std::fabs(rc.strength) > 0.5f && r.blockInStep == blockNum;
    if (r.offset != 0) ConfirmOffset = ConfirmOffset || ok;
    if (ok && std::abs(r.offset) <= 1) {
        S0 = r.window;
        hopIndex = r.window2;
        strength = r.strength;
        offset = r.offset;
        blockNum = r.blockInStep;
        candidateHop = hopIndex;
        candidateStrength = strength;
        return true;
    }
    const bool result = candidateHop > 0 && ((candidateHop + 1) % k != 0) && hopIndex == candidateHop + 1 &&
                        candidateStrength > 1.0f;
    candidateHop = -1;
    candidateStrength = 0.0f;
    strength = rc.strength;
    return result;
}

// --- shifting and resets -------------------------------------------------------------------

std::int32_t DetectorThirdGen::Shift(std::int32_t frames, std::vector<float>& buffer) {
    const std::int32_t d = decimation;
    if (static_cast<std::int64_t>(SelectInput(buffer).size()) < frames / d) return frames;
    const std::int32_t n = window_;
    const std::int32_t o = overlap;
    const std::int32_t k = windowsPerFrame();
    const std::int32_t b = 512 - (512 % d);

    const std::int64_t base = static_cast<std::int64_t>(GetSyncBase()) * (n - o);
    const std::int64_t cycle = static_cast<std::int64_t>(n - o) * k;
    for (OffsetEntry& e : offsetHistory)
        e.position = static_cast<std::int32_t>(base + FloorMod(frames / d + e.position - base, cycle));

    const std::int32_t moved = frames - offset_refined;
    const std::int32_t t = moved % b;
    for (std::int32_t i = 0; i < moved / b; ++i) {
        ++blockNum;
        AdvanceCounters(S0, blockNum);
    }

    detail::ShiftCorrelationInput(correlationInput_, frames, d, b, frameLength, n, searchInterval_);

    if (frames != b) {
        const std::int32_t old = offset_refined;
        offset_refined = t;
        AdjustAfterShift(old - t);
    }
    return frames;
}

void DetectorThirdGen::AdjustAfterShift(std::int32_t delta) {
    const std::int32_t d = decimation;
    offset = offset_refined / d;
    if (delta == 0) return;
    const std::int32_t f = frameLength;
    const std::int32_t pos =
        (512 / d) * (blocksPerStep() * S0 + static_cast<std::int32_t>(blockNum)) - offset_refined / d;
    const std::int32_t k = detail::RepeatsOfNewest(offsetHistory, f);
    offsetHistory.clear();
    if (std::abs(delta) > 8) {
        ClearHistories();
        return;
    }
    voteHistory.Shift(delta, (512 / d) * d);
    offsetHistory.assign(static_cast<std::size_t>(k), OffsetEntry{pos, false, false});
}

void DetectorThirdGen::ClearHistories() {
    ClearOffsetHistories();
    estimator_.Clear();
}

void DetectorThirdGen::ResetTracking() {
    ResetLockState();
    estimator_.Clear();
}

}  // namespace dsp
