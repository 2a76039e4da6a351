/*
 * Connects the worker's abstract core interface to the free functions of the embedding core. Each
 * override hands its arguments on in the same order and returns what the core returns, apart from
 * the descriptor release, which is done here with delete. The object holds no data: all state sits
 * in the descriptor and core pointers that the caller passes in. The class is local to this
 * source, so CreateLibraryEmbedCore is the way to get one.
 */
#include "dsp/trov_emb.h"
#include "frontend/engine.h"
#include "frontend/layer_config.h"

namespace tresilmedia {

namespace {

// The worker's core interface over the core's entry points; one per worker, stateless itself.
class LibraryEmbedCore final : public AudioWM::IEmbedCore {
  public:
    PayloadDescriptor* trov_emb_pld_stacked(const std::vector<PayloadLayout>& layouts, int32_t longBits,
                                            int32_t shortBits, int32_t symbolValueCount, uint8_t singleKind,
                                            int32_t bitsPerSymbolValue, int32_t cyclicBits) override {
        // The leading :: is needed in these forwards. The override has the same name as the core
        // function and hides it, so an unqualified call would find the member and call itself
        // without end.
        return ::trov_emb_pld_stacked(layouts, longBits, shortBits, symbolValueCount, singleKind,
                                      bitsPerSymbolValue, cyclicBits);
    }
    int32_t trov_emb_pld_add_bit2CyclicSymbol(PayloadDescriptor* descriptor, int32_t bitsPerSymbolValue,
                                              uint8_t singleKind, int32_t step, int32_t modulus) override {
        return ::trov_emb_pld_add_bit2CyclicSymbol(descriptor, bitsPerSymbolValue, singleKind, step, modulus);
    }
    int32_t trov_emb_pld_add_parity(PayloadDescriptor* descriptor, int32_t parityCount, uint8_t singleKind,
                                    int32_t unused, int32_t longPartBits, int32_t shortPartBits) override {
        // The argument named unused still has to be passed in its place; dropping it would shift
        // the two bit counts behind it.
        return ::trov_emb_pld_add_parity(descriptor, parityCount, singleKind, unused, longPartBits,
                                         shortPartBits);
    }
    // Uses plain delete, so the descriptor must come from new and may be released only once. A
    // null pointer does nothing.
    void FreePayloadDescriptor(PayloadDescriptor* descriptor) override { delete descriptor; }
    // Nothing is returned, so the new core reaches the caller through the core pointer argument.
    // The last three arguments share one type, and the compiler would not notice if two of them
    // were swapped.
    void trov_emb_create(PayloadDescriptor* descriptor, int32_t key, float sampleRate, int32_t channels,
                         const BandParams* band, uint8_t detectorDebug, TrovEmbedder** core,
                         int32_t cyclicBlockLength, int32_t cyclicPacketBlocks,
                         int32_t cyclicSymbolCount) override {
        ::trov_emb_create(descriptor, key, sampleRate, channels, band, detectorDebug, core, cyclicBlockLength,
                          cyclicPacketBlocks, cyclicSymbolCount);
    }
    // The pointer is passed by value, so the caller's own copy still holds the old address
    // afterwards and has to be cleared there.
    int32_t trov_emb_destroy(TrovEmbedder* core) override { return ::trov_emb_destroy(core); }
    int32_t trov_emb_start_marking(TrovEmbedder* core) override { return ::trov_emb_start_marking(core); }
    int32_t trov_emb_set_debug_output(TrovEmbedder* core, const char* target) override {
        return ::trov_emb_set_debug_output(core, target);
    }
    int32_t trov_emb_set_peak_detection(TrovEmbedder* core, float level) override {
        return ::trov_emb_set_peak_detection(core, level);
    }
    // Takes no core, so it can be used while the payload is still being laid out, before
    // trov_emb_create.
    int32_t AlignPayloadLength(int32_t identifierBits, int32_t extraBits, int32_t symbolBits) override {
        return ::AlignPayloadLength(identifierBits, extraBits, symbolBits);
    }
    int32_t trov_emb_get_payload_size(TrovEmbedder* core) override {
        return ::trov_emb_get_payload_size(core);
    }
    int32_t trov_emb_get_short_payload_size(TrovEmbedder* core) override {
        return ::trov_emb_get_short_payload_size(core);
    }
    int32_t trov_emb_get_symbol_count(TrovEmbedder* core) override {
        return ::trov_emb_get_symbol_count(core);
    }
    int32_t trov_emb_get_block_length(TrovEmbedder* core) override {
        return ::trov_emb_get_block_length(core);
    }
    int32_t trov_emb_get_layer_to_watermark(TrovEmbedder* core, int32_t* layer) override {
        return ::trov_emb_get_layer_to_watermark(core, layer);
    }
    int32_t trov_emb_need_payload(TrovEmbedder* core) override { return ::trov_emb_need_payload(core); }
    int32_t trov_emb_set_payload_and_resync(TrovEmbedder* core, int32_t bitCount, const uint8_t* bits,
                                            uint8_t longPacket, uint8_t resynchronise) override {
        return ::trov_emb_set_payload_and_resync(core, bitCount, bits, longPacket, resynchronise);
    }
    // The return value is separate from the results, which come back through the output count, the
    // sample buffer and the three event pointers. No capacity is passed for output, so the caller
    // must provide enough room.
    int32_t trov_emb_detect(TrovEmbedder* core, int32_t sampleCount, const float* input, int32_t* outputCount,
                            float* output, int32_t* eventKind, int32_t* blockOffset,
                            int32_t* sampleOffset) override {
        return ::trov_emb_detect(core, sampleCount, input, outputCount, output, eventKind, blockOffset,
                                 sampleOffset);
    }
    int32_t trov_emb_embed(TrovEmbedder* core, int32_t sampleCount, const float* input, int32_t* outputCount,
                           float* output) override {
        return ::trov_emb_embed(core, sampleCount, input, outputCount, output);
    }
    int32_t trov_emb_reset(TrovEmbedder* core) override { return ::trov_emb_reset(core); }
};

}  // namespace

// The caller owns the object and deletes it through the interface type, which therefore needs a
// virtual destructor.
std::unique_ptr<AudioWM::IEmbedCore> CreateLibraryEmbedCore() {
    return std::make_unique<LibraryEmbedCore>();
}

}  // namespace tresilmedia
