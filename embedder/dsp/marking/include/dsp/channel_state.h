#pragma once
// The state of one marked channel: the buffers that carry its samples
// through 1024-sample analysis frames at hop 512, its quality model, pilot
// tone and content classifier, its peak gate, and the histories that keep
// each block's symbol with the frame in which it is marked.

#include "dsp/band_params.h"
#include "dsp/content_classifier.h"
#include "dsp/frame.h"
#include "dsp/pilot_tone.h"
#include "dsp/quality_model.h"
#include "dsp/vec.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace dsp {

// Owned by the core (one per channel) and touched only by its embedding
// thread. Copying duplicates every member (the frame gets its own FFT
// object). Construction throws what the quality model and the FFT set-up
// throw.
struct ChannelState {
    // (first, second) carrier offset of one queued block.
    using SymbolPair = std::pair<std::int32_t, std::int32_t>;

    static constexpr int kBlockLength = 512;

    ChannelState(float sampleRate, const BandParams& band);

    // Peak gate level; the gate is on below 1. The verdict flags stay.
    void setPeakLevel(float level) noexcept;
    // The gate's verdict for this block: marking is allowed when this block
    // and the previous one were below the level.
    void peakVerdict(bool below) noexcept;

    // doneBuffer samples plus the held count.
    std::size_t pendingOutputCount() const noexcept {
        return doneBuffer.size() + static_cast<std::size_t>(heldCount);
    }
    // Parks a finished block for later output.
    void holdBlock(std::vector<float> block);
    // Returns the held block and clears the held count.
    std::vector<float> takeHeldBlock();

    std::size_t queuedBlocks() const noexcept { return blockHistory.size(); }
    // Layer number of the oldest queued block, 0 when none.
    std::int32_t oldestLayer() const noexcept { return layerHistory.empty() ? 0 : layerHistory.front(); }
    void appendHistory(SymbolPair pair, std::int32_t layer);
    // Empties both histories; returns how many blocks the block history held.
    std::size_t clearHistories();
    void clearLastMarked() noexcept { lastMarked.clear(); }
    // Enough input for one analysis frame at the decimation, and the
    // detector (when there is one) ready.
    bool ready(int decimation, bool detectorPresent, bool detectorReady) const noexcept;

    PctPsycho psycho;
    WindowedFftFrame frame;
    std::vector<float> lastMarked;
    std::vector<float> lastIn;
    std::vector<float> doneBuffer;
    std::vector<float> heldBlock;
    std::int32_t heldCount = 0;
    std::vector<SymbolPair> blockHistory;
    std::uint8_t pilotOn;
    PilotTone pilot;
    std::uint8_t belowLevel = 1;
    std::uint8_t markingAllowed = 1;
    float peakLevel = 1.0f;
    std::uint8_t peakGateOn = 0;
    std::int32_t detectedLayer = 0;
    std::vector<vec::cfloat> spectrum;
    std::vector<float> timeBuffer;
    ContentClassifier classifier;
    std::uint8_t contentGainOn;
    std::vector<float> slotGains;
    std::uint8_t holdFirstBlock;
    std::vector<std::int32_t> layerHistory;
};

}  // namespace dsp
