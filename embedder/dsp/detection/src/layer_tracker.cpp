#include "dsp/layer_tracker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

namespace dsp {

namespace {

// Misses counted while counting down to the next sync: past the first limit the next layer is
// marked, past the second (on the last layer) tracking starts over.
constexpr std::int32_t kMissesBeforeNextLayer = 7;
constexpr std::int32_t kMissesBeforeRestart = 11;
// A sync seen again at the same phase with fewer steps than this left ends the countdown.
constexpr std::int32_t kEarlyEndSteps = 3;

// x mod m in [0, m) (m > 0).
std::int64_t PositiveMod(std::int64_t x, std::int64_t m) {
    const std::int64_t r = x % m;
    return r < 0 ? r + m : r;
}

// Divisors derived from frame lengths and layer counts are never below 1.
std::int64_t AtLeastOne(std::int64_t x) {
    return x < 1 ? 1 : x;
}

void DropOldest(std::vector<std::int32_t>& v, std::size_t n) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

}  // namespace

void AnomalyLog::LogAnomaly(std::int32_t code, std::uint64_t value) {
    if (static_cast<std::uint32_t>(code) < codeCount_) ++counters_[static_cast<std::size_t>(code)];
    if (!file_) file_.reset(std::fopen("anomaly.txt", "a+"));
    if (!file_) return;
    std::fprintf(file_.get(), "%d\t%" PRIu64 "\n", code, value);
    std::fflush(file_.get());
}

LayerTracker::LayerTracker() {
    ResetTracker();
}

void LayerTracker::CreateAnomalyLog() {
    anomalyLog = std::make_unique<AnomalyLog>();
}

void LayerTracker::LogAnomaly(std::int32_t code) {
    if (anomalyLog) anomalyLog->LogAnomaly(code, static_cast<std::uint64_t>(processedBlocks));
}

std::int32_t LayerTracker::PositionsPerLayer() const {
    return static_cast<std::int32_t>(AtLeastOne(cycleSteps / AtLeastOne(layerCount)));
}

std::int64_t LayerTracker::Elapsed(std::int32_t hop) const {
    if (CounterSyncLayer1 < 1) return 0;
    const std::int64_t x = (blockCounter - CounterSyncLayer1) / AtLeastOne(hop);
    return x < 0 ? PositiveMod(x, AtLeastOne(cycleSteps)) : x;
}

std::int32_t LayerTracker::LayerAt(std::int64_t x) const {
    return static_cast<std::int32_t>((x % AtLeastOne(cycleSteps)) / PositionsPerLayer());
}

// ---- resets ---------------------------------------------------------------------------------------

void LayerTracker::ResetTracker() {
    rescanWanted = false;
    NextSyncPositionCounter = 0;
    positionCounterMode = false;
    processedBlocks = 0;
    syncPositionHistory.clear();
    confirmedHopHistory.clear();
    eventPending = true;
    mWatermarkNowPresence = false;
    WatermarkNowPayload = false;
    searching = true;
    layerAtPosition = 0;
    mLayerToWatermark = 0;
    AnomalyType2 = 0;
    lateCount = 0;
    dropNewest = false;
    CounterSyncLayer1 = -1;
    blockCounter = -1;
    searchMark = -1;
    syncSampleOffset = 0;
    anomalyScore = 0;
    confirmCount = 0;
    savedLayer = 0;
    stepsSinceSave = 0;
    WatermarkNotAuthorizedCountDown = 0;
    missCount = 0;
    anomalyLog.reset();
    if (layerCount <= 1) mWatermarkNowPresence = true;
}

void LayerTracker::RestartTracking() {
    syncPositionHistory.clear();
    confirmedHopHistory.clear();
    eventPending = true;
    layerAtPosition = 0;
    AnomalyType2 = 0;
    lateCount = 0;
    dropNewest = false;
    WatermarkNotAuthorizedCountDown = 0;
    missCount = 0;
    mWatermarkNowPresence = false;
    WatermarkNowPayload = false;
    searching = true;
}

void LayerTracker::ForgetSync() {
    CounterSyncLayer1 = -1;
    blockCounter = -1;
    searchMark = -1;
    syncSampleOffset = 0;
    mLayerToWatermark = 0;
    anomalyScore = 0;
    confirmCount = 0;
    savedLayer = 0;
    stepsSinceSave = 0;
    WatermarkNotAuthorizedCountDown = 0;
    lateCount = 0;
    missCount = 0;
}

void LayerTracker::ResetAfterAnomaly(bool log) {
    if (layerCount < 2) return;
    if (log) LogAnomaly(kAnomalyDetectorReset);
    RestartTracking();
    ForgetSync();
    mLayerToWatermark = -1;
}

// ---- counters -------------------------------------------------------------------------------------

std::int32_t LayerTracker::AdvanceBlocks(std::int32_t positions, bool keep) {
    if (positions != 0 || keep) {
        dropNewest = false;
        if (positions > 0) {
            processedBlocks += positions;
            blockCounter += positions;
        }
    } else {
        dropNewest = true;
    }
    return positions;
}

bool LayerTracker::UpdateLayerAtPosition(std::int32_t hop) {
    if (layerCount < 2 || mLayerToWatermark < 0 || CounterSyncLayer1 < 0) return false;
    layerAtPosition = LayerAt(Elapsed(hop));
    return true;
}

bool LayerTracker::IsSyncReady() const {
    return mLayerToWatermark >= 1 && CounterSyncLayer1 >= 0 &&
           (positionCounterMode ? NextSyncPositionCounter == 0 : NextSyncPositionCounter >= 0);
}

bool LayerTracker::IsWithinTolerance(std::int32_t hop, std::int32_t k) const {
    if (layerCount < 2) return false;
    const std::int64_t pos = ((blockCounter - CounterSyncLayer1) / AtLeastOne(hop)) % PositionsPerLayer();
    return static_cast<std::int64_t>(k) * cyclePackets >= pos;
}

// ---- histories ------------------------------------------------------------------------------------

void LayerTracker::PushHistories(std::int32_t syncValue, std::int32_t hopIndex, bool valid) {
    syncPositionHistory.push_back(syncValue);
    confirmedHopHistory.push_back(valid ? hopIndex : -1);
    if (syncPositionHistory.size() > static_cast<std::size_t>(std::max(cycleSteps, 0))) {
        DropOldest(syncPositionHistory, 1);
        DropOldest(confirmedHopHistory, 1);
    }
}

void LayerTracker::PatchLastHop(std::int32_t hopIndex) {
    if (!confirmedHopHistory.empty() && confirmedHopHistory.back() == -1)
        confirmedHopHistory.back() = hopIndex;
}

void LayerTracker::DropLastStep() {
    searchMark = blockCounter;
    if (layerCount > 1 && dropNewest && !syncPositionHistory.empty()) {
        syncPositionHistory.pop_back();
        confirmedHopHistory.pop_back();
        NextSyncPositionCounter += 1;
    }
}

void LayerTracker::PrefillHistories(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (layerCount < 2 || b < 1) return;
    const auto want = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(a) + b));
    if (confirmedHopHistory.size() < want) {
        const std::size_t missing = want - confirmedHopHistory.size();
        confirmedHopHistory.insert(confirmedHopHistory.begin(), missing, -1);
        syncPositionHistory.insert(syncPositionHistory.begin(), missing, -1);
        for (std::size_t i = 0; i < syncPositionHistory.size(); ++i)
            syncPositionHistory[i] = static_cast<std::int32_t>(static_cast<std::int64_t>(i) % b + c - b);
    }
    const auto n = static_cast<std::int64_t>(confirmedHopHistory.size());
    for (std::int64_t j = 0; j < std::min<std::int64_t>(b, n); ++j) {
        const std::int64_t idx = n - a - 1 - j;
        if (idx >= 0 && idx < n)
            confirmedHopHistory[static_cast<std::size_t>(idx)] = static_cast<std::int32_t>(c + b - 1 - j);
    }
}

std::int32_t LayerTracker::CountPhase(const std::vector<std::int32_t>& list, std::int32_t start,
                                      std::int32_t end, std::int32_t& phase, std::int32_t modulus) const {
    if (modulus < 1) return 0;
    std::vector<std::int32_t>& h = histogram_;
    h.assign(static_cast<std::size_t>(modulus), 0);
    const std::int64_t from = std::max<std::int64_t>(start, 0);
    const std::int64_t to = std::min<std::int64_t>(end, static_cast<std::int64_t>(list.size()));
    for (std::int64_t i = from; i < to; ++i)
        ++h[static_cast<std::size_t>(PositiveMod(
            list[static_cast<std::size_t>(i)] + 2 * static_cast<std::int64_t>(modulus) - i, modulus))];
    if (phase < 0) phase = static_cast<std::int32_t>(std::max_element(h.begin(), h.end()) - h.begin());
    if (phase >= modulus) return 0;
    return h[static_cast<std::size_t>(phase)];
}

bool LayerTracker::CheckPeriodicity(std::int32_t modulus) const {
    if (layerCount < 2 || syncPositionHistory.empty() || modulus < 1) return false;
    std::vector<std::int32_t>& h = histogram_;
    h.assign(static_cast<std::size_t>(modulus), 0);
    std::int32_t bestCount = 0;
    std::int64_t bestPhase = 0;
    bool counted = false;
    for (std::size_t j = syncPositionHistory.size(); j-- > 0;) {
        const std::int32_t s = syncPositionHistory[j];
        if (s == -1) continue;
        counted = true;
        const std::int64_t d =
            PositiveMod(static_cast<std::int64_t>(s) - static_cast<std::int64_t>(j), modulus);
        const std::int32_t count = ++h[static_cast<std::size_t>(d)];
        if (count > bestCount) {
            bestCount = count;
            bestPhase = (2 * static_cast<std::int64_t>(modulus) - d) % modulus;
        }
    }
    if (!counted) return false;
    return static_cast<std::int64_t>(syncPositionHistory.size()) % modulus == bestPhase;
}

// ---- anomaly checks -------------------------------------------------------------------------------

void LayerTracker::CheckSyncAnomaly(std::int32_t syncValue, std::int32_t hopIndex, std::int32_t hop,
                                    std::int32_t k, std::int32_t frameSamples, std::int32_t& status) {
    if (layerCount < 2 || syncPositionHistory.size() != static_cast<std::size_t>(std::max(cycleSteps, 0)))
        return;
    if (syncPositionHistory.empty()) return;
    const std::int64_t P = PositionsPerLayer();
    const std::int32_t h0 = confirmedHopHistory.front();
    const bool same = syncPositionHistory.front() == syncValue;
    const std::int64_t steps = (blockCounter - CounterSyncLayer1) / AtLeastOne(hop);
    if (same && h0 != -1) {
        if (static_cast<std::int64_t>(k) * cyclePackets < steps % P) {
            const std::int64_t diff = static_cast<std::int64_t>(hopIndex) - syncValue;
            if (diff > 0 && diff % layerCount == 0) {
                anomalyScore += 2;
                status = -1;
            }
        } else if (hopIndex == h0) {
            anomalyScore = 0;
            status = 2;
        } else {
            const std::int64_t r = PositiveMod(P + steps, P);
            if (r >= k) {
                anomalyScore += 1;
                status = -1;
            } else {
                const std::int64_t f =
                    AtLeastOne((static_cast<std::int64_t>(frameSamples) * layerCount) / 32768);
                if (PositiveMod(static_cast<std::int64_t>(h0) + f - hopIndex, f) != 0) {
                    anomalyScore += 1;
                    status = -1;
                } else if (++confirmCount > 3) {
                    rescanWanted = true;
                }
            }
        }
    }
    if (!same) {
        std::int32_t x = -1;
        std::int32_t y = syncValue - 256;
        const std::int32_t l = CountPhase(syncPositionHistory, 0, 2 * k, x, k);
        const std::int32_t late =
            CountPhase(syncPositionHistory, cycleSteps - syncValue + 256, cycleSteps, y, k);
        if (k / 4 < late + 1 && k / 2 < l && y != x) anomalyScore = 4;
    }
    if (anomalyScore >= 4) {
        LogAnomaly(kAnomalySync);
        RestartTracking();
        ForgetSync();
        mLayerToWatermark = -1;
    }
}

void LayerTracker::CheckRepeatedSync(std::int32_t syncValue, std::int32_t hopIndex, std::int32_t hop,
                                     std::int32_t k, std::int32_t e, bool& flag) {
    if (layerCount < 2 || syncPositionHistory.size() != static_cast<std::size_t>(std::max(cycleSteps, 0)))
        return;
    if (syncPositionHistory.empty()) return;
    const std::int32_t g = syncPositionHistory.front();
    const std::int64_t steps = (blockCounter - CounterSyncLayer1) / AtLeastOne(hop);
    if (syncValue != g || static_cast<std::int64_t>(k) * cyclePackets < steps % PositionsPerLayer()) return;
    const std::int32_t first = confirmedHopHistory.front();
    const bool second =
        confirmedHopHistory.size() > 1 && confirmedHopHistory[1] != -1 &&
        static_cast<std::int64_t>(confirmedHopHistory[1]) == static_cast<std::int64_t>(hopIndex) + 1;
    if ((first != -1 && first == hopIndex) ||
        (static_cast<std::int64_t>(k) + e != static_cast<std::int64_t>(g) + 1 && second))
        flag = true;
}

// ---- countdown ------------------------------------------------------------------------------------

std::int32_t LayerTracker::ComputeNextSync(std::int32_t steps) {
    if (layerCount <= 1) return steps;
    positionCounterMode = true;
    const std::int64_t P = PositionsPerLayer();
    std::int64_t x = steps;
    std::int64_t result;
    if (savedLayer == mLayerToWatermark) {
        if (x <= -P && stepsSinceSave <= (static_cast<std::int64_t>(layerCount) - 1) * P) {
            result = x + cycleSteps;
        } else if (x >= 0) {
            result = x;
        } else {
            positionCounterMode = false;
            result = x + P + 1;
        }
    } else {
        if (x < 0) x = PositiveMod(x, P);
        if (layerAtPosition == mLayerToWatermark) {
            if (x == 0) {
                result = 0;
            } else {
                positionCounterMode = false;
                result = x + 1;
            }
        } else {
            result = x == 0 ? P : x;
        }
    }
    searching = mLayerToWatermark < 0;
    return static_cast<std::int32_t>(result);
}

void LayerTracker::RealignNextSync(bool flag, bool valid, std::int32_t hop) {
    if (layerCount < 2) return;
    const std::int64_t n = Elapsed(hop);
    if (!searching || !valid || CounterSyncLayer1 < 0 || flag) return;
    layerAtPosition = LayerAt(n);
    const std::int64_t P = PositionsPerLayer();
    NextSyncPositionCounter = ComputeNextSync(static_cast<std::int32_t>(
        P * (static_cast<std::int64_t>(mLayerToWatermark) - layerAtPosition) - n % P));
}

void LayerTracker::ResumeSearch() {
    mWatermarkNowPresence = true;
    WatermarkNowPayload = false;
    rescanWanted = true;
    missCount = 0;
    if (mLayerToWatermark < 0 || CounterSyncLayer1 < 0) ForgetSync();
}

void LayerTracker::InvalidateLayer() {
    if (layerCount > 1) mLayerToWatermark = -1;
}

void LayerTracker::RequestRescan() {
    if (layerCount < 2) return;
    rescanWanted = true;
}

// ---- layer phase ----------------------------------------------------------------------------------

std::int32_t LayerTracker::CountLayerValue(std::int64_t value, std::int64_t index) {
    for (auto& e : phaseCounts_)
        if (e.value == value && e.index == index) return ++e.count;
    phaseCounts_.push_back({value, index, 1});
    return 1;
}

std::size_t LayerTracker::DistinctIndexes(std::int64_t value) const {
    return static_cast<std::size_t>(std::count_if(phaseCounts_.begin(), phaseCounts_.end(),
                                                  [value](const PhaseCount& e) { return e.value == value; }));
}

void LayerTracker::FindLayerPhase(bool mode, std::int32_t phase, std::int32_t hop, std::int32_t modulus,
                                  std::int32_t frameSamples) {
    if (layerCount < 2 || modulus < 1) return;
    const std::int64_t P = PositionsPerLayer();
    const std::int64_t cycle = AtLeastOne(cycleSteps);
    const std::int64_t hopLength = AtLeastOne(hop);
    std::int64_t n = Elapsed(hop);
    const std::int64_t u = AtLeastOne((static_cast<std::int64_t>(frameSamples) * layerCount) / 32768);
    const std::int32_t old = mLayerToWatermark;
    std::int64_t best = 0;
    phaseCounts_.clear();  // T: per layer value v, per index k, a count

    for (std::size_t i = 0; i < confirmedHopHistory.size(); ++i) {
        const std::int32_t x = confirmedHopHistory[i];
        if (x < 0) continue;
        std::int64_t v = static_cast<std::int64_t>(x) - syncPositionHistory[i];
        if (!(v > 0 && v % u == 0)) continue;
        v %= modulus;
        std::int64_t k = static_cast<std::int64_t>(i) + phase - syncPositionHistory[i];
        const std::int32_t t = CountLayerValue(v, k);
        const std::size_t indexes = DistinctIndexes(v);
        bool accept;
        bool decided = false;
        if (!mode) {
            accept = (v != 0 || indexes == 1) ? t > 2 : t > 3;
        } else {
            const std::int64_t q = v >= 1 ? P : cycle;
            const auto size = static_cast<std::int64_t>(syncPositionHistory.size());
            std::int64_t r = (q + blockCounter - (size - k) * hopLength - CounterSyncLayer1) % q;
            if (r > q / 2) r -= q;
            if (std::llabs(r) >= modulus && t < 4) {
                accept = false;
                decided = true;
            } else {
                accept = true;
                const bool strong = (indexes == 1 && t >= 2) || t > 3;
                const bool late = t >= 3 && lateCount >= 21;
                if (strong || late) {
                    WatermarkNotAuthorizedCountDown = 0;
                } else {
                    accept = false;
                    const bool z = v == 0 && DistinctIndexes(0) > 1;
                    rescanWanted = rescanWanted || z;
                    if (mLayerToWatermark <= v / u || z) WatermarkNotAuthorizedCountDown = 4;
                }
            }
        }
        if (!decided && (v == 0 || CounterSyncLayer1 < 0 || rescanWanted) && accept) {
            const std::int64_t o = CounterSyncLayer1;
            const auto size = static_cast<std::int64_t>(syncPositionHistory.size());
            CounterSyncLayer1 = blockCounter - (size - k - 1) * hopLength - (v / u) * P * hopLength;
            const std::int64_t span = hopLength * cycle;
            if (CounterSyncLayer1 < 0) CounterSyncLayer1 = PositiveMod(CounterSyncLayer1, span);
            if (CounterSyncLayer1 == 0) {
                n = 0;
            } else {
                n = (blockCounter - CounterSyncLayer1) / hopLength;
                if (n < 0) n = PositiveMod(n, cycle);
            }
            if (PositiveMod(span - o + CounterSyncLayer1, span) != 0) {
                eventPending = true;
                mLayerToWatermark = 1;
                best = v;
                if (k > 0 && DistinctIndexes(v) > 1) {
                    DropOldest(syncPositionHistory, static_cast<std::size_t>(k));
                    DropOldest(confirmedHopHistory, static_cast<std::size_t>(k));
                    k = 0;
                    for (std::size_t j = 0; j < confirmedHopHistory.size(); ++j) {
                        const std::int32_t y = confirmedHopHistory[j];
                        if (y > 0 &&
                            PositiveMod(static_cast<std::int64_t>(y) - syncPositionHistory[j] + modulus,
                                        modulus) != v)
                            confirmedHopHistory[j] = -1;
                    }
                }
            }
        }
        layerAtPosition = LayerAt(n);
        if (accept && best <= v) {
            const std::int64_t m = v / u + 1;
            if (mLayerToWatermark < m || rescanWanted) {
                mLayerToWatermark = static_cast<std::int32_t>(m);
                rescanWanted = rescanWanted && v != 0;
            }
            best = v;
            NextSyncPositionCounter = ComputeNextSync(
                static_cast<std::int32_t>(k + 1 + (mLayerToWatermark - v / u) * P -
                                          static_cast<std::int64_t>(confirmedHopHistory.size())));
        }
    }
    eventPending = eventPending || mLayerToWatermark != old;
}

// ---- step -----------------------------------------------------------------------------------------

void LayerTracker::StepTracker(bool valid, bool syncing, std::int32_t modulus, std::int32_t phase,
                               std::int32_t hop, std::int32_t blockSamples, std::int32_t frameSamples,
                               float& presence) {
    if (layerCount < 2) {
        dropNewest = false;
        return;
    }
    FollowCyclePhase(valid, syncing, modulus, phase, hop, frameSamples);
    stepsSinceSave += 1;

    if (mLayerToWatermark > 0) {
        if (CounterSyncLayer1 < 0) {
            if (!syncing) {
                RestartTracking();
                ForgetSync();
            }
        } else {
            CheckLayerSwitch(presence);
            if (!positionCounterMode || NextSyncPositionCounter > 0)
                CountDownToSync(valid, phase);
            else
                ArriveAtSync(valid, modulus, phase);
            if (WatermarkNowPayload && !syncPositionHistory.empty())
                AlignSyncOffset(phase, modulus, blockSamples, hop);
        }
    }
    dropNewest = false;
}

void LayerTracker::FollowCyclePhase(bool valid, bool syncing, std::int32_t modulus, std::int32_t phase,
                                    std::int32_t hop, std::int32_t frameSamples) {
    const std::int64_t P = PositionsPerLayer();
    const bool validWhileFollowing = valid && !searching;
    const bool atSyncPosition =
        NextSyncPositionCounter == 0 || (!positionCounterMode && NextSyncPositionCounter >= 0);
    const bool mode = (validWhileFollowing && atSyncPosition) || (rescanWanted && valid);
    const bool layerChangedAtSync = NextSyncPositionCounter == 0 && savedLayer != mLayerToWatermark;

    if ((searching && !valid) || mode || layerChangedAtSync) {
        FindLayerPhase(mode, phase, hop, modulus, frameSamples);
        const std::int64_t n = Elapsed(hop);
        if (searching && syncing && CounterSyncLayer1 >= 0 && !mode) {
            layerAtPosition = LayerAt(n);
            NextSyncPositionCounter = ComputeNextSync(static_cast<std::int32_t>(
                (static_cast<std::int64_t>(mLayerToWatermark) - layerAtPosition) * P - n % P));
        }
    }
    if (valid && mLayerToWatermark >= 0 && CounterSyncLayer1 >= 0) {
        layerAtPosition = LayerAt(Elapsed(hop));
        if (mLayerToWatermark < layerAtPosition) {
            lateCount += 1;
            rescanWanted = true;
        }
    }
}

void LayerTracker::CountDownToSync(bool valid, std::int32_t phase) {
    if (valid && !positionCounterMode && !searching && NextSyncPositionCounter > 0) CountMissedSync(phase);
    const bool following = !positionCounterMode && !searching;
    NextSyncPositionCounter = std::max(NextSyncPositionCounter - 1, 0);
    WatermarkNowPayload = following;
    WatermarkNotAuthorizedCountDown = std::max(WatermarkNotAuthorizedCountDown - 1, 0);
    if (!following) return;
    savedLayer = mLayerToWatermark;
    stepsSinceSave = 0;
    WatermarkNowPayload = WatermarkNotAuthorizedCountDown < 1 && !valid;
    if (syncPositionHistory.empty()) {
        WatermarkNowPayload = NextSyncPositionCounter > 0;
        searching = NextSyncPositionCounter == 0;
    } else if (syncPositionHistory.back() == phase && NextSyncPositionCounter < kEarlyEndSteps) {
        if (NextSyncPositionCounter != 0) {
            LogAnomaly(kAnomalyEarlyEnd);
            RestartTracking();
            ForgetSync();
            NextSyncPositionCounter = 0;
        }
        WatermarkNowPayload = false;
        searching = true;
    }
}

void LayerTracker::CountMissedSync(std::int32_t phase) {
    AnomalyType2 += 1;
    if (!syncPositionHistory.empty() && syncPositionHistory.back() != phase) AnomalyType2 += 1;
    LogAnomaly(kAnomalyMissCounting);
    if (AnomalyType2 <= kMissesBeforeNextLayer) return;
    if (mLayerToWatermark + 1 < layerCount) {
        mLayerToWatermark += 1;
        AnomalyType2 = 0;
        eventPending = true;
    } else if (AnomalyType2 > kMissesBeforeRestart) {
        RestartTracking();
        ForgetSync();
        mLayerToWatermark = 1;
    }
}

void LayerTracker::ArriveAtSync(bool valid, std::int32_t modulus, std::int32_t phase) {
    const std::int64_t P = PositionsPerLayer();
    WatermarkNowPayload = false;
    if (syncPositionHistory.empty() || syncPositionHistory.back() == phase || NextSyncPositionCounter < 0) {
        searching = false;
        WatermarkNowPayload = (savedLayer == mLayerToWatermark || mLayerToWatermark == layerCount - 1 ||
                               CounterSyncLayer1 < 0) &&
                              !valid;
        layerAtPosition = mLayerToWatermark;
        if (!valid && NextSyncPositionCounter >= 0) {
            AnomalyType2 = 0;
        } else {
            AnomalyType2 = 1;
            if (NextSyncPositionCounter < 0) {
                RestartTracking();
                ForgetSync();
            }
        }
        positionCounterMode = false;
        confirmCount = 0;
        NextSyncPositionCounter =
            static_cast<std::int32_t>(P + 2 * static_cast<std::int64_t>(NextSyncPositionCounter));
        eventPending = eventPending || NextSyncPositionCounter < 0;
        return;
    }
    // The sync came one step off the expected position: take the step back once.
    const std::int64_t r = PositiveMod(processedBlocks - CounterSyncLayer1 + P, P);
    if (static_cast<std::int64_t>(modulus) + phase - syncPositionHistory.back() == 1 && r == 1) {
        blockCounter -= 1;
        NextSyncPositionCounter = 0;
        AnomalyType2 = 0;
        syncPositionHistory.clear();
        confirmedHopHistory.clear();
    } else {
        LogAnomaly(kAnomalyStepMismatch);
        RestartTracking();
        ForgetSync();
    }
}

void LayerTracker::CheckLayerSwitch(float& presence) {
    if (layerCount < 2 || syncPositionHistory.empty()) return;
    const std::int64_t P = PositionsPerLayer();
    const std::int32_t m = mLayerToWatermark;
    const std::int32_t one = positionCounterMode ? 0 : 1;
    const bool x = m > 1 && NextSyncPositionCounter == one;
    bool y = m <= 1 && NextSyncPositionCounter % P == one;
    const bool missed = syncPositionHistory.back() == -1;
    if (missed) {
        missCount += 1;
        if (m <= 1 && NextSyncPositionCounter % P >= 4) {
            const std::int32_t q = NextSyncPositionCounter % 16;
            y = y || std::abs(8 - q) >= 5;
        }
    }
    if (!missed || (!x && !y)) return;
    if (!positionCounterMode && x) {
        NextSyncPositionCounter = static_cast<std::int32_t>(cycleSteps - P);
        WatermarkNowPayload = true;
        positionCounterMode = true;
        return;
    }
    RestartTracking();
    mLayerToWatermark = 0;
    anomalyScore = 0;
    syncSampleOffset = 0;
    if (m <= 1) {
        CounterSyncLayer1 = -1;
        blockCounter = -1;
        searchMark = -1;
        confirmCount = 0;
        savedLayer = 0;
        WatermarkNotAuthorizedCountDown = 0;
        lateCount = 0;
        missCount = 0;
        positionCounterMode = true;
    }
    presence = 0.0f;
    mWatermarkNowPresence = true;
}

void LayerTracker::AlignSyncOffset(std::int32_t phase, std::int32_t modulus, std::int32_t blockSamples,
                                   std::int32_t hop) {
    if (layerCount < 2) return;
    const std::int64_t o = Elapsed(hop) % PositionsPerLayer();
    syncSampleOffset = static_cast<std::int32_t>(o);
    if (o == 0 || syncPositionHistory.empty()) return;
    const std::int64_t s = syncPositionHistory.back();
    const std::int64_t oc = o % AtLeastOne(modulus);
    if (s != -1 && oc + phase - s != 0) {
        LogAnomaly(kAnomalySyncOffset);
        RestartTracking();
        ForgetSync();
        return;
    }
    syncSampleOffset = static_cast<std::int32_t>((o + s - oc - phase) * blockSamples * hop);
}

}  // namespace dsp
