#pragma once
// The core embedder's entry points: the worker builds a payload descriptor,
// creates the core, and then drives it block by block (need a packet?,
// detect, load, embed). Audio is interleaved 32-bit float, 512 frames per
// channel per call (trov_emb_get_block_length samples).
//
// Results: status functions return 0, or -1 for a null handle, a packet of
// the wrong length or a caught failure; no exception leaves any of them.
// Threads: [configuring-thread] the descriptor functions, create, start of
// marking, the two setters, reset and destroy, never while the embedding
// thread runs; [embedding-thread] every other call. Nothing here locks.

#include "dsp/band_params.h"
#include "dsp/payload.h"

#include <cstdint>
#include <memory>

// A layer's payload format on its way into trov_emb_create. Owned by the
// caller until create, which takes it in every case (also when it fails).
struct PayloadDescriptor {
    std::int32_t symbolValueCount = 0;  // symbol values with a carrier of their own
    std::int32_t alphabetSize = 0;      // 1 << bits per symbol; 0 when no layout was given
    std::unique_ptr<AudioWM::StackedPld> payload;
};

struct TrovEmbedder;  // the core; see dsp/trov_embedder.h

extern "C" {

// ---- payload descriptor and core set-up ----

// New descriptor whose sync symbols are the given pairs (the first payload
// layout's, in order; syncPairs may be null when syncCount is 0).
// layoutCount 0 means the layer has no layout: 2 symbol values and no
// alphabet. Returns null only when it cannot allocate. The result is the
// caller's until trov_emb_create.
PayloadDescriptor* trov_emb_pld_stacked_pairs(const AudioWM::SymbolPair* syncPairs, std::int32_t syncCount,
                                              std::int32_t layoutCount, std::int32_t longBitCount,
                                              std::int32_t shortBitCount, std::int32_t symbolValueCount,
                                              std::uint8_t singleKind, std::int32_t bitsPerSymbolValue,
                                              std::int32_t cyclicBits);
// Appends a cyclic symbol stage (step, modulus in samples) to the long chain,
// and to the short chain unless singleKind. 0, or -1 for a null descriptor.
std::int32_t trov_emb_pld_add_bit2CyclicSymbol(PayloadDescriptor* descriptor, std::int32_t bitsPerSymbolValue,
                                               std::uint8_t singleKind, std::int32_t step,
                                               std::int32_t modulus);
// Appends parity stages: to the long chain when longPartBits != 0 or
// singleKind, to the short chain when shortPartBits != 0 and not singleKind.
// 0, or -1 for a null descriptor. unused is not read.
std::int32_t trov_emb_pld_add_parity(PayloadDescriptor* descriptor, std::int32_t parityCount,
                                     std::uint8_t singleKind, std::int32_t unused, std::int32_t longPartBits,
                                     std::int32_t shortPartBits);
// a when b < 1, else a + b - ((a + b) mod c) (remainder with the dividend's
// sign); c must not be 0.
std::int32_t AlignPayloadLength(std::int32_t a, std::int32_t b, std::int32_t c);
// True exactly for rate flag 2.
bool IsDualRate(std::int32_t rateFlag);

// Creates the core from the descriptor (always consumed and freed), the
// watermark key, the sample rate (Hz), the channel count (at least 1) and
// the layer's band record (read only during the call). *core receives the
// ready core, or null when any set-up step failed (nothing is reported).
// The last three values only matter for a dual-rate layer's detector.
void trov_emb_create(PayloadDescriptor* descriptor, std::int32_t key, float sampleRate, std::int32_t channels,
                     const BandParams* band, std::uint8_t detectorDebug, TrovEmbedder** core,
                     std::int32_t cyclicBlockLength, std::int32_t cyclicPacketBlocks,
                     std::int32_t cyclicSymbolCount);
// Peak gate level of every channel (the gate is on below 1). 0; -1 for null.
std::int32_t trov_emb_set_peak_detection(TrovEmbedder* core, float level);
// Debug text: null (off), "stdout", "stderr" or a file path (opened for
// writing; a file that cannot be opened swallows the text). 0; -1 for null.
// The watermark key never appears in it.
std::int32_t trov_emb_set_debug_output(TrovEmbedder* core, const char* target);

// ---- entry points ----

// Getters: 0 for a null handle.
std::int32_t trov_emb_get_payload_size(TrovEmbedder* core);        // bits of a long packet
std::int32_t trov_emb_get_short_payload_size(TrovEmbedder* core);  // bits of a short packet, 0 = none
std::int32_t trov_emb_get_encoded_size(TrovEmbedder* core, std::int32_t bitCount);
std::int32_t trov_emb_get_symbol_count(TrovEmbedder* core);  // symbols per long packet
std::int32_t trov_emb_get_block_length(TrovEmbedder* core);  // channels x 512
// *layer = the layer the detector reports while detection runs, else 0.
std::int32_t trov_emb_get_layer_to_watermark(TrovEmbedder* core, std::int32_t* layer);
// 1 when no packet is in progress (and latches the request), else 0.
std::int32_t trov_emb_need_payload(TrovEmbedder* core);
// Loads bitCount bit bytes (0 or 1) as a long or short packet; with
// resynchronise set the packet is placed at the detector's sync position.
// -1 when bitCount differs from the packet kind's size (the previous packet
// stays, the counters restart as for an accepted load).
std::int32_t trov_emb_set_payload_and_resync(TrovEmbedder* core, std::int32_t bitCount,
                                             const std::uint8_t* bits, std::uint8_t longPacket,
                                             std::uint8_t resynchronise);
// Runs the detector on one input block (channels x 512 samples). *outputCount
// = 0, output is not written. *eventKind in: 2 asks for a resynchronisation;
// out: 0 nothing, 1 packet requested without a confirmed position, 2 or 3
// resynchronise now (3: a packet was requested), with *blockOffset and
// *sampleOffset set.
std::int32_t trov_emb_detect(TrovEmbedder* core, std::int32_t sampleCount, const float* input,
                             std::int32_t* outputCount, float* output, std::int32_t* eventKind,
                             std::int32_t* blockOffset, std::int32_t* sampleOffset);
// Marks one block; *outputCount = channels x 512 when output was written,
// else 0 (output untouched).
std::int32_t trov_emb_embed(TrovEmbedder* core, std::int32_t sampleCount, const float* input,
                            std::int32_t* outputCount, float* output);
// Empties the detector's and the channels' input buffers; counters and
// payload stay.
std::int32_t trov_emb_reset(TrovEmbedder* core);
// Marking and detection on. Called once, right after create.
std::int32_t trov_emb_start_marking(TrovEmbedder* core);
// Frees the core; 0 in every case (null included).
std::int32_t trov_emb_destroy(TrovEmbedder* core);

}  // extern "C"

// The first layout's sync pairs of a layer's payload layout list (any
// container of records with syncPairs of {bits, value}), as the worker holds
// it: forwards to trov_emb_pld_stacked_pairs.
template <class Layouts>
PayloadDescriptor* trov_emb_pld_stacked(const Layouts& layouts, std::int32_t longBitCount,
                                        std::int32_t shortBitCount, std::int32_t symbolValueCount,
                                        std::uint8_t singleKind, std::int32_t bitsPerSymbolValue,
                                        std::int32_t cyclicBits) {
    AudioWM::SymbolList sync;
    if (!layouts.empty()) {
        for (const auto& p : layouts.front().syncPairs) {
            sync.push_back(
                AudioWM::SymbolPair{static_cast<std::int32_t>(p.bits), static_cast<std::int32_t>(p.value)});
        }
    }
    return trov_emb_pld_stacked_pairs(sync.data(), static_cast<std::int32_t>(sync.size()),
                                      static_cast<std::int32_t>(layouts.size()), longBitCount, shortBitCount,
                                      symbolValueCount, singleKind, bitsPerSymbolValue, cyclicBits);
}
