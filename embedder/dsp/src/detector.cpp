/*
 * Does the detector's bookkeeping: it converts between windows, steps, blocks and input samples,
 * and keeps the input buffer aligned. A step is the window less its overlap, and the block and
 * window counters advance in those units. The block counter is shared by the sync position, the
 * frame length change and the block index, so a call that wraps it affects the others.
 */
#include "dsp/detector.h"

#include <algorithm>

namespace dsp
{

// Returns the largest power of two not above the whole ratio of half the sample rate to the band's
// top, at least 1. For 48000 and 5015 the ratio 4.78 becomes 4, so the result is 4, or 2 when
// rateFlag is 0.
std::int32_t SelectDecimation(float sampleRate, float bandHigh, std::int32_t rateFlag)
{
    auto g = static_cast<std::int64_t>(sampleRate * 0.5f / bandHigh);
    std::int32_t e = 0;
    while (g > 1)
    {
        g /= 2;
        ++e;
    }
    if (rateFlag == 0)
        e = std::min(e, 1);
    return std::int32_t{1} << e;
}

Detector::Detector() = default;
Detector::~Detector() = default;

std::int32_t Detector::Step() const
{
    return std::max(Window() - overlap, 1);
}

std::int32_t Detector::GetBlocksPerStep() const
{
    return Step() / GetBlockLength();
}

std::uint32_t Detector::WindowsPerFrame() const
{
    const auto f = static_cast<std::uint32_t>(frameLength);
    const auto o = static_cast<std::uint32_t>(overlap);
    const auto n = static_cast<std::uint32_t>(Window());
    // The arithmetic is unsigned, so frame plus overlap must not be less than the window. Frame
    // 4096, overlap 512 and window 1024 give 3584 / 512 + 1 = 8.
    return (f + o - n) / static_cast<std::uint32_t>(Step()) + 1;
}

void Detector::AdvanceCounters(std::int32_t& w, std::uint32_t& b) const
{
    const auto s = static_cast<std::uint32_t>(GetBlocksPerStep());
    const std::int32_t f = std::max(frameLength / Step(), 1);
    // Only an exact match wraps, so this must run before the block counter passes the blocks of
    // one step.
    if (b != s)
        return;
    b = 0;
    w = ((w + 1) % f == 0) ? GetSyncBase() : w + 1;
}

std::int32_t Detector::GetSyncPosition()
{
    // Wraps the counters first, so a finished step counts as block 0 of the next window.
    AdvanceCounters(S0, blockNum);
    if (tracker.mWatermarkNowPresence)
        return 0;
    return BlockSamples(decimation) * static_cast<std::int32_t>(blockNum) + tracker.syncSampleOffset;
}

bool Detector::UpdateReady(const std::vector<float>& buffer)
{
    ready = static_cast<std::int64_t>(buffer.size()) / decimation >= Window();
    return ready;
}

bool Detector::GetSyncingState() const
{
    if (tracker.layerCount > 1 && !tracker.mWatermarkNowPresence)
        return SyncingOnGoing || strongPeak;
    return SyncingOnGoing;
}

void Detector::SetFrameLength(std::int32_t value, std::int32_t& windowCounter)
{
    // Stored first, because the wrap below derives the windows per frame from it.
    frameLength = value;
    AdvanceCounters(windowCounter, blockNum);
}

std::int32_t Detector::GetBlockIndex(std::int32_t a, std::int32_t w, std::int32_t c) const
{
    const std::int32_t m = std::max(a / Step(), 1);
    const std::int32_t q = w / m;
    const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(w) % static_cast<std::uint32_t>(m));
    const std::int32_t bf = a / std::max(GetBlockLength(), 1);
    std::int32_t index = r * GetBlocksPerStep() + q * bf + static_cast<std::int32_t>(blockNum) + c;
    // An offset stays within its own frame, by at most one wrap. With 4 windows and 16 blocks per
    // frame, 4 blocks per step, w = 5 and blockNum = 2, the index is 22; c = 12 gives 34, which
    // wraps to 18.
    if (c != 0 && index >= (q + 1) * bf)
        index -= bf;
    return index;
}

std::int32_t Detector::GetBufferedExcess(std::vector<float>& buffer)
{
    return GetInputStride() * static_cast<std::int32_t>(SelectInput(buffer).size()) - overlap * decimation;
}

std::int32_t Detector::TrimInput(std::int32_t a, std::vector<float>& buffer)
{
    // Division truncates towards zero, so a difference smaller than one stride changes nothing.
    const std::int32_t e = (GetBufferedExcess(buffer) - a) / GetInputStride();
    std::vector<float>& selected = SelectInput(buffer);
    if (e > 0)
    {
        const auto n = std::min(static_cast<std::size_t>(e), selected.size());
        selected.erase(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(n));
    }
    else if (e < 0)
    {
        selected.insert(selected.begin(), static_cast<std::size_t>(-static_cast<std::int64_t>(e)), 0.0f);
    }
    // The signed request, which can exceed the number of values actually removed.
    return e;
}

double Detector::ProcessedSeconds() const
{
    return static_cast<double>(BlockSamples(decimation)) * static_cast<double>(tracker.processedBlocks) /
           48000.0;
}

std::int32_t Detector::WrapPhase(std::int32_t offsetRefined) const
{
    const std::int32_t b = BlockSamples(decimation);
    if (b < 1)
        return 0;
    // The second modulo makes negative offsets positive: with b = 512, -100 becomes 412.
    return ((offsetRefined % b) + b) % b;
}

}  // namespace dsp
