/*
 * Sets up a channel's buffers and models from the band record and keeps paired state in step: the
 * held block with its count, and the symbol history with the layer history. Changing one of a pair
 * directly would break the sizes that the queries report.
 */
#include "dsp/channel_state.h"

namespace dsp {

ChannelState::ChannelState(float sampleRate, const BandParams& band)
    : psycho(1024, sampleRate, band.bandLow, band.bandHigh, band.holeFilling != 0, band.effectiveQuality,
             band.modelType, 15000.0f),
      frame(1),
      pilotOn(band.pilotType != 0 && band.pilotStrength > 0.0f ? 1 : 0),
      pilot(sampleRate, WindowedFftFrame::frameLength(1)),
      spectrum(static_cast<std::size_t>(WindowedFftFrame::frameLength(1) / 2 + 1)),
      timeBuffer(static_cast<std::size_t>(WindowedFftFrame::frameLength(1)), 0.0f),
      classifier(WindowedFftFrame::frameLength(1), static_cast<std::int32_t>(sampleRate)),
      contentGainOn(band.contentClassifier ? 1 : 0),
      slotGains(band.detectionWindow > 0 ? 2 : 1, 1.0f),
      holdFirstBlock(band.detectionWindow > 0 ? 1 : 0) {
    pilot.setUp(band.pilotType, band.pilotStrength, band.effectiveQuality);
    lastMarked.reserve(kBlockLength);
}

void ChannelState::setPeakLevel(float level) noexcept {
    peakLevel = level;
    peakGateOn = level < 1.0f ? 1 : 0;
}

void ChannelState::peakVerdict(bool below) noexcept {
    // The old belowLevel must be read before it is overwritten. From the initial state, the
    // verdicts true, false, true, true allow marking as 1, 0, 0, 1.
    markingAllowed = (belowLevel != 0 && below) ? 1 : 0;
    belowLevel = below ? 1 : 0;
}

void ChannelState::holdBlock(std::vector<float> block) {
    heldBlock = std::move(block);
    // The count comes from heldBlock because block has been moved from.
    heldCount = static_cast<std::int32_t>(heldBlock.size());
}

std::vector<float> ChannelState::takeHeldBlock() {
    heldCount = 0;
    std::vector<float> block = std::move(heldBlock);
    // A moved-from vector has unspecified contents, so clearing makes it definitely empty.
    heldBlock.clear();
    return block;
}

void ChannelState::appendHistory(SymbolPair pair, std::int32_t layer) {
    blockHistory.push_back(pair);
    layerHistory.push_back(layer);
}

std::size_t ChannelState::clearHistories() {
    const std::size_t n = blockHistory.size();
    blockHistory.clear();
    layerHistory.clear();
    return n;
}

bool ChannelState::ready(int decimation, bool detectorPresent, bool detectorReady) const noexcept {
    // A decimation below 1 counts as 1.
    const auto need =
        static_cast<std::size_t>(WindowedFftFrame::frameLength(decimation < 1 ? 1 : decimation));
    return lastIn.size() >= need && (!detectorPresent || detectorReady);
}

}  // namespace dsp
