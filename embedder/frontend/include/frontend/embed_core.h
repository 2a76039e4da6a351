#pragma once
// The worker's view of the signal-processing core: the core's C entry points. One object per
// worker, owned by it; the worker makes every core call through it, so that a test can run the
// worker over a fake core. Method names and arguments are those of the core's entry points.
// [configuring-thread] descriptor functions, create, start of marking, setters, reset, destroy
// (never while the embedding thread runs); [embedding-thread] queries and block calls.
// No method may throw.

#include <cstdint>
#include <vector>

#include "dsp/band_params.h"

struct PayloadLayout;
struct PayloadDescriptor;  // built by the descriptor functions, consumed by trov_emb_create
struct TrovEmbedder;       // the core; null until created

namespace AudioWM {

class IEmbedCore {
  public:
    virtual ~IEmbedCore() = default;

    // Payload descriptor and core set-up.
    virtual PayloadDescriptor* trov_emb_pld_stacked(const std::vector<PayloadLayout>& layouts,
                                                    int32_t longBits, int32_t shortBits,
                                                    int32_t symbolValueCount, uint8_t singleKind,
                                                    int32_t bitsPerSymbolValue, int32_t cyclicBits) = 0;
    virtual int32_t trov_emb_pld_add_bit2CyclicSymbol(PayloadDescriptor* descriptor,
                                                      int32_t bitsPerSymbolValue, uint8_t singleKind,
                                                      int32_t step, int32_t modulus) = 0;
    virtual int32_t trov_emb_pld_add_parity(PayloadDescriptor* descriptor, int32_t parityCount,
                                            uint8_t singleKind, int32_t unused, int32_t longPartBits,
                                            int32_t shortPartBits) = 0;
    // Frees a descriptor that trov_emb_create never took (a set-up refused before it).
    virtual void FreePayloadDescriptor(PayloadDescriptor* descriptor) = 0;
    // Takes the descriptor in every case; stores the core (possibly null) in *core.
    virtual void trov_emb_create(PayloadDescriptor* descriptor, int32_t key, float sampleRate,
                                 int32_t channels, const BandParams* band, uint8_t detectorDebug,
                                 TrovEmbedder** core, int32_t cyclicBlockLength, int32_t cyclicPacketBlocks,
                                 int32_t cyclicSymbolCount) = 0;
    virtual int32_t trov_emb_destroy(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_start_marking(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_set_debug_output(TrovEmbedder* core, const char* target) = 0;
    virtual int32_t trov_emb_set_peak_detection(TrovEmbedder* core, float level) = 0;
    virtual int32_t AlignPayloadLength(int32_t identifierBits, int32_t extraBits, int32_t symbolBits) = 0;

    // Queries and block calls.
    virtual int32_t trov_emb_get_payload_size(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_get_short_payload_size(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_get_symbol_count(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_get_block_length(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_get_layer_to_watermark(TrovEmbedder* core, int32_t* layer) = 0;
    virtual int32_t trov_emb_need_payload(TrovEmbedder* core) = 0;
    virtual int32_t trov_emb_set_payload_and_resync(TrovEmbedder* core, int32_t bitCount, const uint8_t* bits,
                                                    uint8_t longPacket, uint8_t resynchronise) = 0;
    virtual int32_t trov_emb_detect(TrovEmbedder* core, int32_t sampleCount, const float* input,
                                    int32_t* outputCount, float* output, int32_t* eventKind,
                                    int32_t* blockOffset, int32_t* sampleOffset) = 0;
    virtual int32_t trov_emb_embed(TrovEmbedder* core, int32_t sampleCount, const float* input,
                                   int32_t* outputCount, float* output) = 0;
    virtual int32_t trov_emb_reset(TrovEmbedder* core) = 0;
};

}  // namespace AudioWM
