/*
 * Holds the arithmetic and lock state that the detectors have in common. A position is kept as a
 * window index S0, a block count blockNum inside the step and a leftover offset; ConvertLag turns
 * a correlation lag into these three, and HistoryPosition turns them back into a sample position.
 * Most lengths are in decimated samples, while the phase and the sync position are in full-rate
 * samples. Counters are advanced lazily by whoever needs them, and records are built first and
 * copied into the state in a separate step.
 */
#include "dsp/detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "detector_parts.h"

namespace dsp {

std::int32_t SelectDecimation(float sampleRate, float bandHigh, std::int32_t rateFlag) {
    // The ratio of half the sample rate to the upper band edge is rounded down to a power of two.
    // At 48000 Hz with an edge of 5000 Hz it is 4.8, cut to 4, so two halvings give a decimation
    // of 4. A rateFlag of 0 caps the result at 2.
    auto g = static_cast<std::int64_t>(sampleRate * 0.5f / bandHigh);
    std::int32_t e = 0;
    while (g > 1) {
        g /= 2;
        ++e;
    }
    if (rateFlag == 0) e = std::min(e, 1);
    return std::int32_t{1} << e;
}

Detector::Detector() = default;

// Lengths arrive at the full rate and are stored divided by the decimation. The search interval is
// the number of windows in a block, at most 4, and a window of zero falls back to 4 instead of
// dividing by it.
Detector::Detector(std::int32_t decimation, std::int32_t blockLength, std::int32_t window, std::int32_t hop,
                   bool debug)
    : decimation(decimation),
      window_(window / decimation),
      overlap(hop / decimation),
      IsPeakPositive(true),
      frameLength(blockLength / decimation),
      debug_(debug),
      searchInterval_(static_cast<std::uint32_t>(std::min(window > 0 ? blockLength / window : 4, 4))),
      correlationInput_(static_cast<std::size_t>(blockLength / decimation), 0.0f) {}

Detector::~Detector() = default;

void Detector::AppendSyncSpectrum(std::span<const std::complex<float>> values) {
    syncSpectra_.insert(syncSpectra_.end(), values.begin(), values.end());
}

void Detector::Reset() {
    ResetTracking();
    correlationInput_.assign(static_cast<std::size_t>(frameLength), 0.0f);
}

std::int32_t Detector::GetPhase() const {
    return WrapPhase(offset_refined);
}

std::int32_t Detector::FrameReferenceRate() const {
    // The two integer divisions together give the whole windows in a frame: a frame of 3072 and a
    // window of 1024 give 3.
    return (frameLength * decimation / window_) / decimation;
}

void Detector::AddFrameReference(std::span<const std::complex<float>> symbol, std::int32_t valuesPerBlock,
                                 std::int32_t blocksPerFrame) {
    std::vector<float> built;
    carrierFilter->BuildReference(built, symbol, valuesPerBlock, blocksPerFrame, true, false);
    // The frame is treated as periodic, so its last overlap samples are also placed in front of
    // it. The result is then padded with zeros or cut to a whole number of windows.
    const std::int32_t lead = std::min<std::int32_t>(overlap, static_cast<std::int32_t>(built.size()));
    std::vector<float> reference(built.end() - lead, built.end());
    reference.insert(reference.end(), built.begin(), built.end());
    const std::int32_t rate = FrameReferenceRate();
    const auto length = static_cast<std::size_t>(window_ * rate);
    reference.resize(std::max(reference.size(), length), 0.0f);
    carrierFilter->AddReference(std::span<const float>(reference.data(), length), rate);
}

std::int32_t Detector::HistoryPosition(const LagRecord& record) const {
    // With decimation 4, two blocks per step, window 3, block 1 and offset 5, the position is 128
    // * (2 * 3 + 1) - 5 = 891 decimated samples.
    return (512 / decimation) *
               (blocksPerStep() * record.window + static_cast<std::int32_t>(record.blockInStep)) -
           record.offset;
}

// Call this before RecordOffset, or the new position would agree with itself. The flag
// ConfirmOffset is raised here but not lowered: distances of 0 and 1 average 0.5, which with
// enough strength reopens the refinement.
std::int32_t Detector::AgreeWithOffsetHistory(std::int32_t position, std::int32_t tolerance, float strength,
                                              float threshold) {
    std::int32_t agreeing = 0;
    std::int64_t total = 0;
    for (const OffsetEntry& e : offsetHistory) {
        const std::int32_t distance = detail::NearestInFrame(position - e.position, frameLength);
        if (std::abs(distance) <= tolerance) {
            ++agreeing;
            total += distance;
        }
    }
    if (agreeing > 0) {
        const float mean = static_cast<float>(total) / static_cast<float>(agreeing);
        ConfirmOffset = ConfirmOffset || (std::fabs(mean) >= 0.5f && strength > threshold);
    }
    return agreeing;
}

void Detector::RecordOffset(const OffsetEntry& entry) {
    offsetHistory.push_back(entry);
    if (offsetHistory.size() > offsetHistoryLength_) offsetHistory.erase(offsetHistory.begin());
}

void Detector::ClearOffsetHistories() {
    voteHistory.Reset();
    offsetHistory.clear();
    // An open flag lets the refinement run again, since the votes behind the old offset are gone.
    ConfirmOffset = true;
}

void Detector::ResetLockState() {
    // A hop of -1 means no candidate. S0, blockNum and hopIndex are left as they were, so the
    // position counters run on through a reset.
    candidateHop = -1;
    candidateStrength = 0.0f;
    testIsValid = false;
    SyncingOnGoing = false;
    confirmMisses = 0;
    searchScore = 0;
    offset_refined = 0;
    offset = 0;
    ClearOffsetHistories();
    RefineOffsetCurr = false;
}

std::int32_t Detector::Step() const {
    // At least 1, because the callers divide by it.
    return std::max(Window() - overlap, 1);
}

std::int32_t Detector::GetBlocksPerStep() const {
    return Step() / GetBlockLength();
}

std::uint32_t Detector::WindowsPerFrame() const {
    const auto f = static_cast<std::uint32_t>(frameLength);
    const auto o = static_cast<std::uint32_t>(overlap);
    const auto n = static_cast<std::uint32_t>(Window());
    // Frame 4096, overlap 512 and window 1024 give 3584 / 512 + 1 = 8. The window must not exceed
    // frame plus overlap, since the subtraction is unsigned.
    return (f + o - n) / static_cast<std::uint32_t>(Step()) + 1;
}

void Detector::AdvanceCounters(std::int32_t& window, std::uint32_t& blocks) const {
    const auto s = static_cast<std::uint32_t>(GetBlocksPerStep());
    const std::int32_t f = std::max(frameLength / Step(), 1);
    // Nothing happens until a full step of blocks has passed, and the zeroed count makes a
    // repeated call harmless. With 8 windows per frame and a sync base of 8, window 14 moves to 15
    // and window 15 wraps back to 8.
    if (blocks != s) return;
    blocks = 0;
    window = ((window + 1) % f == 0) ? GetSyncBase() : window + 1;
}

std::int32_t Detector::GetSyncPosition() {
    // The counters are brought up to date first, so a completed step is not reported as a block
    // offset.
    AdvanceCounters(S0, blockNum);
    if (tracker.mWatermarkNowPresence) return 0;
    return BlockSamples(decimation) * static_cast<std::int32_t>(blockNum) + tracker.syncSampleOffset;
}

bool Detector::UpdateReady(const std::vector<float>& buffer) {
    ready = static_cast<std::int64_t>(buffer.size()) / decimation >= Window();
    return ready;
}

bool Detector::GetSyncingState() const {
    if (tracker.layerCount > 1 && !tracker.mWatermarkNowPresence) return SyncingOnGoing || strongPeak;
    return SyncingOnGoing;
}

void Detector::SetFrameLength(std::int32_t value, std::int32_t& windowCounter) {
    frameLength = value;
    AdvanceCounters(windowCounter, blockNum);
}

std::int32_t Detector::GetBlockIndex(std::int32_t a, std::int32_t w, std::int32_t c) const {
    const std::int32_t m = std::max(a / Step(), 1);
    const std::int32_t q = w / m;
    const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(w) % static_cast<std::uint32_t>(m));
    const std::int32_t bf = a / std::max(GetBlockLength(), 1);
    std::int32_t index = r * GetBlocksPerStep() + q * bf + static_cast<std::int32_t>(blockNum) + c;
    // A nonzero shift wraps inside its own frame. With 32 blocks per frame and 4 per step, w = 15,
    // blockNum = 3 and c = 2 give 65, which passes the end at 64 and becomes 33.
    if (c != 0 && index >= (q + 1) * bf) index -= bf;
    return index;
}

std::int32_t Detector::GetBufferedExcess(std::vector<float>& buffer) {
    return GetInputStride() * static_cast<std::int32_t>(SelectInput(buffer).size()) - overlap * decimation;
}

std::int32_t Detector::TrimInput(std::int32_t a, std::vector<float>& buffer) {
    // Division drops a remainder smaller than one stride. With a stride of 4, an excess of 100 and
    // a target of 60, ten values leave the front; a shortfall is filled with zeros there instead.
    const std::int32_t e = (GetBufferedExcess(buffer) - a) / GetInputStride();
    std::vector<float>& selected = SelectInput(buffer);
    if (e > 0) {
        const auto n = std::min(static_cast<std::size_t>(e), selected.size());
        selected.erase(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (e < 0) {
        selected.insert(selected.begin(), static_cast<std::size_t>(-static_cast<std::int64_t>(e)), 0.0f);
    }
    return e;
}

double Detector::ProcessedSeconds() const {
    return static_cast<double>(BlockSamples(decimation)) * static_cast<double>(tracker.processedBlocks) /
           48000.0;
}

std::int32_t Detector::WrapPhase(std::int32_t offsetRefined) const {
    const std::int32_t b = BlockSamples(decimation);
    if (b < 1) return 0;
    // The second modulo brings negative offsets into range: -10 with a block of 512 becomes 502.
    return ((offsetRefined % b) + b) % b;
}

std::int32_t Detector::windowsPerFrame() const {
    const auto step = static_cast<std::uint32_t>(window_ - overlap);
    if (step == 0) return 1;
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(frameLength + overlap - window_)) / step +
                                     1u);
}

std::int32_t Detector::blocksPerStep() const {
    return (window_ - overlap) / (512 / decimation);
}

// The scale m is 1 for lags in decimated samples and the decimation for full-rate lags. With
// blocks of 128, 4 blocks per step, 8 windows per frame, w = 9 and lag 300, x is 4308, the nearest
// block is 34, so the window is 8, the block in the step 2 and the remaining lag 44.
void Detector::ConvertLag(std::int32_t& lag, std::int32_t w, LagRecord& record, bool first,
                          std::int32_t m) const {
    const std::int64_t bl = static_cast<std::int64_t>(m) * (512 / decimation);
    const std::int64_t s = blocksPerStep();
    const std::int64_t k = windowsPerFrame();
    const std::int64_t p = s * k * bl;
    const std::int64_t q = w / k;
    std::int64_t x = w * s * bl - lag;
    // One correction by a period keeps the position in the frame that w belongs to, so the lag
    // must be shorter than a frame.
    if (x >= (q + 1) * p) x -= p;
    if (x < q * p) x += p;
    const auto v =
        static_cast<std::int64_t>(std::floor(static_cast<double>(x) / static_cast<double>(bl) + 0.5));
    std::int64_t window = s > 0 ? v / s : 0;
    const std::int64_t blockInStep = s > 0 ? v % s : 0;
    lag = static_cast<std::int32_t>(bl * (blockInStep + window * s) - x);
    // Rounding to the nearest block can step into the next frame; this takes the window back by
    // one frame.
    if (p * (window / k) >= (q + 1) * p) window -= k;
    (first ? record.window : record.window2) = static_cast<std::int32_t>(window);
    record.blockInStep = static_cast<std::uint32_t>(blockInStep);
}

void Detector::InstallCarrierFilter(const BandParams& band, float sampleRate, DetectionContext& context) {
    const std::int32_t d = decimation;
    const std::int32_t c = 1024 / d;
    const std::int32_t top = c / 2 + 1;
    const float decimatedRate = sampleRate / static_cast<float>(d);
    // Band edges become the nearest bin of a transform of c points, capped just above half its
    // length. At 48000 Hz and decimation 4, an edge of 3000 Hz is bin 64 of 256.
    const std::int32_t high = std::min(
        top, static_cast<std::int32_t>(band.bandHigh / decimatedRate * static_cast<float>(c) + 0.5f));
    const std::int32_t low =
        std::min(top, static_cast<std::int32_t>(band.bandLow / decimatedRate * static_cast<float>(c) + 0.5f));
    carrierFilter.reset();
    carrierFilter = std::make_unique<CarrierFilter>(
        band.detectionWindow / d, static_cast<double>(band.bandLow) / sampleRate,
        static_cast<double>(band.bandHigh) / sampleRate, d, low, high, d,
        band.detectionWindow > 0 ? band.blockLength / band.detectionWindow : 0);
    context.Register(d, *carrierFilter);
}

void Detector::PlaceCoarsePeak(Candidate& c, std::int32_t lag) const {
    const std::int32_t base = GetSyncBase();
    c.window = base;
    c.lag = lag;
    LagRecord r;
    r.window = base;
    r.window2 = base;
    r.strength = c.strength;
    ConvertLag(c.lag, c.window, r, true, 1);
    c.window = r.window;
    // A peak inside a step is expressed from the next window, with the lag enlarged to match. At
    // block 2 of 4 with blocks of 128, the window rises by one and the lag by 256, so the position
    // stays the same apart from the frame wrap.
    if (r.blockInStep != 0) {
        const std::int32_t k = windowsPerFrame();
        c.window = ((c.window - base + 1) % k) + base;
        c.lag += (blocksPerStep() - static_cast<std::int32_t>(r.blockInStep)) * (512 / decimation);
    }
}

// Builds a record from the current state and replaces the window chosen by first. The caller's lag
// is overwritten with the remainder, but the detector's state changes only when CopyRecord is
// called.
Detector::LagRecord Detector::RecordAtLock(std::int32_t& lag, std::int32_t w, float strength,
                                           bool first) const {
    LagRecord r;
    r.window = S0;
    r.window2 = hopIndex;
    r.strength = strength;
    ConvertLag(lag, w, r, first, 1);
    r.offset = lag;
    return r;
}

void Detector::CopyRecord(const LagRecord& r) {
    S0 = r.window;
    hopIndex = r.window2;
    strength = r.strength;
    offset = r.offset;
    blockNum = r.blockInStep;
}

// The counterpart of CopyRecord: a saved record can restore the position after a trial change.
Detector::LagRecord Detector::BaseRecord() const {
    LagRecord r;
    r.window = S0;
    r.window2 = hopIndex;
    r.strength = strength;
    r.offset = offset;
    r.blockInStep = blockNum;
    return r;
}

}  // namespace dsp
