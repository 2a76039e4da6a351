#pragma once
// Block marking: one channel's 512 new samples go through 1024-sample
// analysis frames at hop 512 (quality model, content gain, phase marking,
// resynthesis, pilot tone, overlap-add). Before that, the marking grid may
// step onto the block grid of a watermark the detector found in the input,
// and that older mark's carrier is erased while the new one is written.

#include "dsp/channel_state.h"
#include "dsp/detection_stage.h"
#include "dsp/symbol_embedding.h"

#include <cstdint>
#include <ostream>
#include <vector>

namespace dsp {

// One per core: the per-block work vectors, sized on first use, so that a
// block in steady state allocates nothing. Embedding thread only.
class Overmarker {
  public:
    static constexpr int kBlock = 512;
    static constexpr int kFrame = 1024;

    // Appends samples (512) to the channel's input and marks one frame when
    // the channel is ready. Returns true when 512 marked samples were written
    // back into samples; false leaves them untouched. sampleAdvance is
    // written only when the frame is processed: 512, or the amounts of a grid
    // shift. pair: the current symbol's carrier offsets; mark: this channel
    // may be marked; layer: the packet position's layer. debug: the core's
    // debug stream for channel 0, else null. Throws "fft failed" and what the
    // quality model throws; the buffers keep what they held at the throw.
    bool markNew(ChannelState& state, DetectionStage& stage, EmbInfo& emb, EmbInfo::SymbolPair pair,
                 std::int32_t& sampleAdvance, float* samples, std::ostream* debug, bool mark,
                 std::int32_t channelCount, std::int32_t layer);

  private:
    void blockStep(ChannelState& state, EmbInfo& emb, std::int32_t channelCount, std::uint32_t mask,
                   bool presence, int m, int o, std::ostream* debug);

    std::vector<EmbInfo::SymbolPair> pairs_;
    std::vector<float> gains_;
    std::vector<float> thresholds_;
    std::vector<bool> present_;
    std::vector<EmbInfo::SymbolPair> sync_;
    std::vector<bool> polarity_;
    std::vector<float> levels_;
};

}  // namespace dsp
