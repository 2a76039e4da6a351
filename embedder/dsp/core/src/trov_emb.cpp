/*
 * Builds an audio watermark embedder behind C entry points and drives it in blocks of 512 samples
 * per channel. A payload descriptor is assembled first and handed to trov_emb_create, which takes
 * its payload and frees it. From then on each block can ask for a payload, load it, run detection
 * and be embedded, in that order. The steps meet in blockPhase, symbolIndex and packetPosition:
 * Embed moves them on, a load restarts or realigns them, and Detect compares them with the
 * detector's findings. Exceptions from the member bodies are caught at the entry points.
 */
#include "dsp/trov_emb.h"

#include "dsp/carrier_generation.h"
#include "dsp/detector.h"
#include "dsp/random.h"
#include "dsp/trov_embedder.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <span>
#include <vector>

namespace {

// The mask repeats every 32 channels, so channel 33 goes by bit 1; the remainder also keeps the
// shift within its defined range.
bool channelMarked(std::uint32_t mask, std::int32_t i) {
    return (mask >> (static_cast<std::uint32_t>(i) % 32u) & 1u) != 0;
}

// Nearest bin of a 1024 point spectrum: at 48000 Hz, 10000 Hz gives 213.33, which the added half
// and the cut to an integer turn into 213.
std::int32_t bandBin(float frequency, float rate) {
    return std::min(static_cast<std::int32_t>(frequency / rate * 1024.0f + 0.5f), 513);
}

// Builds the carriers from the key, fills the symbol embedding table and
// hands the detection carriers to the detector.
void SetUpCarriers(TrovEmbedder& core, std::int32_t v, std::int32_t a, std::int32_t key, float rate,
                   const BandParams& b) {
    const std::int32_t f = std::min(b.blockLength, 2048);
    const std::int32_t h = bandBin(b.bandHigh, rate);
    const std::int32_t l = bandBin(b.bandLow, rate);
    const std::int32_t g = 2 * b.blockLength / 1024;
    core.blocksPerCarrier = g;
    core.embInfo = dsp::EmbInfo{};
    // A rateFlag of 2 adds one carrier set to those of the symbol values, so 6 values give 7 sets.
    // BuildReferences still gets the plain v.
    const std::int32_t s = v + (b.rateFlag == 2 ? 1 : 0);
    core.embInfo.addLayer(static_cast<std::uint32_t>(s * g), static_cast<std::uint32_t>(h),
                          static_cast<std::uint32_t>(g), b.effectiveQuality, static_cast<std::uint32_t>(h),
                          static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(h), b.detectionWindow > 0,
                          b.rateFlag == 2, b);
    // One generator seeded from the key supplies the whole pattern, so another order of draws
    // would give other carriers for the same key.
    AudioMathTools::EcuyerRandom generator;
    generator.SeedFromKey(key, s, b.keyRule != 0);
    dsp::CarrierPattern pattern;
    pattern.Build(b, f, s, static_cast<double>(rate), generator, g, b.rateFlag, a);
    // Segment i of set j goes to table j * g + i: with g of 32, set 2 starts at 64. The detection
    // spectra are appended without an index and depend on this loop order.
    for (std::int32_t j = 0; j < s; ++j) {
        for (std::int32_t i = 0; i < g; ++i) {
            core.detection.AppendSyncSpectrum(pattern.Detection(j, i));
            core.embInfo.setCarrier(static_cast<std::uint32_t>(j * g + i), pattern.Marking(j, i).data());
        }
    }
    core.detection.BuildReferences(b.rateFlag != 0, h, g, v);
}

void SetUpDetector(TrovEmbedder& core, const BandParams& b, float rate, std::uint8_t debug,
                   std::int32_t cyclicBlockLength, std::int32_t packetBlocks, std::int32_t cyclicSymbols) {
    if (!dsp::HasDetector(b)) {
        return;
    }
    const std::int32_t m = dsp::SelectDecimation(rate, b.bandHigh, b.rateFlag);
    core.detection.CreateDetector(m, debug != 0, b, cyclicBlockLength, packetBlocks, cyclicSymbols,
                                  core.channelCount);
    core.detection.SetUp(b, rate);
}

// Runs f, turning any exception into -1.
template <class F>
std::int32_t guarded(F&& f) noexcept {
    // No exception may cross the C interface. Changes that f made before a throw are not rolled
    // back.
    try {
        return f();
    } catch (...) {
        return -1;
    }
}

}  // namespace

// ---- the block cycle ----

std::int32_t TrovEmbedder::QuarterOffset() const {
    // Each layer lies a quarter carrier from the one before: with a carrier of 16384, layers 1, 2
    // and 3 get 12288, 8192 and 4096. The early return also keeps a carrier length of 0 away from
    // the remainder.
    const std::int32_t p = detection.LayerToWatermark();
    if (p <= 0 || carrierLength == 0) {
        return 0;
    }
    return (carrierLength - (carrierLength / 4) * p) % carrierLength;
}

void TrovEmbedder::FetchSymbol(std::int32_t q) {
    payload->GetSymbol(currentSymbol, symbolIndex, longPacketFlag, q);
}

// Counts blocks into symbols, symbols into packets and packets into layer turns. With 2 layers
// packetPosition runs 0, 1, 2, 3 and back to 0, so bit 0 alternates the packet kind.
void TrovEmbedder::AdvanceCounters() {
    embInfo.blockPhase += 1;
    if (embInfo.blockPhase < embInfo.blocksPerSymbol) {
        return;
    }
    embInfo.blockPhase = embInfo.blocksPerSymbol == 0 ? 0 : embInfo.blockPhase % embInfo.blocksPerSymbol;
    symbolIndex += 1;
    // >= rather than ==: a packet of no symbols must not let the index run away.
    if (symbolIndex < symbolsInPacket) {
        return;
    }
    symbolIndex = 0;
    packetPosition += 1;
    if (packetPosition >= 2 * embInfo.layerCount) {
        packetPosition = 0;
    }
}

// Takes one block and puts out at most one, later than it came in, as a frame may need more input
// and a channel can hold a finished block back. Every channel uses the same symbol and layer turn,
// so the counters move only after the channel loop.
void TrovEmbedder::Embed(const float* input, std::int32_t& outputCount, float* output) {
    const std::int32_t q = QuarterOffset();
    if (embInfo.blockPhase == 0) {
        FetchSymbol(q);
    }
    const dsp::EmbInfo::SymbolPair pair = embInfo.symbolPositions(currentSymbol.value, currentSymbol.shift);
    std::int32_t advance = 0;
    std::int32_t count = 0;
    const auto n = static_cast<std::size_t>(channelCount);
    for (std::int32_t i = 0; i < channelCount; ++i) {
        dsp::ChannelState& state = channels[static_cast<std::size_t>(i)];
        const bool mark = channelMarked(channelMask, i);
        std::fill(channelBlock.begin(), channelBlock.end(), 0.0f);
        dsp::vec::sampleDown(input, n * kBlock, channelBlock.data(), channelCount, i);
        std::ostream* debug = (i == 0 && debugEnabled != 0) ? debugOutput : nullptr;
        const bool done = marker.markNew(state, detection, embInfo, pair, advance, channelBlock.data(), debug,
                                         mark, channelCount, static_cast<std::int32_t>(packetPosition >> 1));
        const std::int32_t held = state.heldCount;
        const std::size_t pending = state.doneBuffer.size() + static_cast<std::size_t>(held);
        if (!done && held == 0) {
            if (debug != nullptr) {
                *debug << "******* Skipping block **************\n";
            }
            continue;
        }
        // Starts a delay of one block: the first finished block is only stored. Later calls send
        // the held block and store the new one, so finished blocks A, B, C come out as nothing, A,
        // B.
        if (state.holdFirstBlock != 0 && pending == 0) {
            state.heldBlock.assign(channelBlock.begin(), channelBlock.end());
            state.heldCount = kBlock;
            continue;
        }
        const float* source = held > 0 ? state.heldBlock.data() : channelBlock.data();
        for (std::int32_t k = 0; k < kBlock; ++k) {
            output[static_cast<std::size_t>(k) * n + static_cast<std::size_t>(i)] = source[k];
        }
        state.heldCount = 0;
        count = channelCount * kBlock;
        if (done && held > 0) {
            state.heldBlock.assign(channelBlock.begin(), channelBlock.end());
            state.heldCount = kBlock;
        }
    }
    outputCount = count;
    // Runs once per block, after all channels have used the detection stage. back() is valid
    // because trov_emb_create refuses fewer than one channel.
    detection.Consume(advance, static_cast<std::int32_t>(channels.back().lastIn.size()));
    AdvanceCounters();
}

// Moves the counters to the position found in the input, or to the packet start if there is none,
// then rewrites the histories of the blocks already queued, which were noted under the old
// counters.
void TrovEmbedder::ResyncLoad(bool longPacket) {
    packetPosition = (packetPosition & ~1u) + (longPacket ? 0u : 1u);
    const std::int32_t q = QuarterOffset();
    std::int32_t y = detection.SyncPosition();
    if (y > 0) {
        symbolsInPacket = payload->GetSymbolCount();
        y = detection.SyncPosition();
        // With 32 blocks per symbol, a sync position of 20480 is block 40, hence phase 8 of symbol
        // 1.
        const std::int32_t k = y / kBlock;
        const auto bps = static_cast<std::int32_t>(embInfo.blocksPerSymbol);
        embInfo.blockPhase = bps == 0 ? 0 : static_cast<std::uint32_t>(k % bps);
        symbolIndex = (bps == 0 || symbolsPerLongPacket == 0) ? 0 : (k / bps) % symbolsPerLongPacket;
    } else {
        packetPosition &= ~1u;
        symbolIndex = 0;
        embInfo.blockPhase = 0;
        symbolsInPacket = payload->GetSymbolCount();
    }
    std::size_t replay = 0;
    for (dsp::ChannelState& state : channels) {
        replay = state.clearHistories();
    }
    // Steps over the queued blocks as Embed would, so each history receives the new packet's
    // positions and layer turn. One queued block after a restart leaves the phase at 1.
    for (std::size_t r = 0; r < replay; ++r) {
        if (embInfo.blockPhase == 0) {
            FetchSymbol(q);
        }
        const auto pair = embInfo.symbolPositions(currentSymbol.value, currentSymbol.shift);
        for (dsp::ChannelState& state : channels) {
            state.appendHistory(pair, static_cast<std::int32_t>(packetPosition >> 1));
        }
        AdvanceCounters();
    }
    // Embed fetches only at phase 0, while the replay can stop inside a symbol; without this fetch
    // the following blocks could carry an outdated symbol.
    FetchSymbol(q);
}

// eventKind comes in as the caller's resync request, nonzero for yes, and goes out as 0 for
// nothing, 1 for a payload request alone, 2 for a resync, or 3 for a resync with a payload request
// open. The offsets are written only with 2 and 3.
void TrovEmbedder::Detect(const float* input, std::int32_t& eventKind, std::int32_t& blockOffset,
                          std::int32_t& sampleOffset) {
    if (detection.Configured()) {
        detection.FeedBlock(std::span<const float>(input, static_cast<std::size_t>(channelCount) * kBlock),
                            channelCount, kBlock, channelMask);
    }
    detection.RunDetection();
    // Latched because this block may be unable to answer it; only an event of kind 2 or 3 clears
    // it.
    resyncRequest = static_cast<std::uint8_t>(resyncRequest | (eventKind != 0 ? 1 : 0));
    eventKind = 0;
    if (!detection.IsReady() || detection.LayerCount() == 0) {
        return;
    }
    const std::int32_t p = detection.LayerToWatermark();
    const std::int32_t pAt = detection.LayerAtPosition();
    const auto k0 = static_cast<std::uint32_t>(channels.front().blockHistory.size());
    const bool allow =
        !detection.Active() || detection.WatermarkNowPayload() || (detection.WatermarkNowPresent() && p == 0);
    bool sync = resyncRequest != 0 && p == pAt;
    if (sync) {
        // Layer 0 is in step when the counters have moved by exactly the k0 queued blocks, so the
        // oldest queued block opens the packet. Other layers wait for sync position 0.
        sync = p == 0 ? (packetPosition == 0 && embInfo.blockPhase == k0 && symbolIndex == 0)
                      : detection.SyncPosition() == 0;
    }
    const bool latched = (payloadRequest & 1) != 0;
    bool candidate = sync || latched;
    // With a single layer accept stays false, and events come only from sync or a latched payload
    // request.
    bool accept = ((detection.Configured() && detection.EventPending()) || sync) && allow &&
                  detection.ActiveDetector() != nullptr && detection.LayerCount() > 1;
    if (p > 0) {
        accept = accept && pAt == p;
    } else {
        candidate = candidate && allow;
    }
    if (!accept) {
        if (!candidate) {
            return;
        }
        // A payload request alone is answered here and resyncRequest stays set. A confirmed sync
        // goes on to the full event although accept is false.
        if (!sync) {
            eventKind = 1;
            payloadRequest = 0;
            return;
        }
    }
    eventKind = latched ? 3 : 2;
    packetPosition = static_cast<std::uint32_t>(2 * p);
    if (detection.Configured()) {
        detection.SetEventPending(false);
    }
    blockOffset = detection.SyncPosition();
    const dsp::ChannelState& first = channels.front();
    // Distance of channel 0's input from the detector's hop, taken within a block. With a hop of
    // 2048, 1900 samples give m of 364, nearer to the next block boundary, so t becomes -148. With
    // 1300 samples m and its remainder are both -236.
    const std::int32_t m = static_cast<std::int32_t>(first.lastIn.size()) - detection.HopSamples() + kBlock;
    std::int32_t t = m % kBlock;
    if (t > 256) {
        t -= kBlock;
    }
    sampleOffset = static_cast<std::int32_t>(first.doneBuffer.size()) + first.heldCount + t;
    resyncRequest = 0;
    payloadRequest = 0;
}

// The counters, the payload and samples waiting for output stay as they are, so the packet goes on
// from where it was.
void TrovEmbedder::Reset() {
    detection.Reset();
    for (std::int32_t i = 0; i < channelCount; ++i) {
        if (channelMarked(channelMask, i)) {
            channels[static_cast<std::size_t>(i)].lastIn.clear();
        }
    }
}

// ---- payload descriptor and core set-up ----

extern "C" {

// The caller owns the result until it is passed to trov_emb_create. A layoutCount of 0 or less
// gives two symbol values and no sync symbols, whatever else is passed.
PayloadDescriptor* trov_emb_pld_stacked_pairs(const AudioWM::SymbolPair* syncPairs, std::int32_t syncCount,
                                              std::int32_t layoutCount, std::int32_t longBitCount,
                                              std::int32_t shortBitCount, std::int32_t symbolValueCount,
                                              std::uint8_t singleKind, std::int32_t bitsPerSymbolValue,
                                              std::int32_t cyclicBits) {
    try {
        auto d = std::make_unique<PayloadDescriptor>();
        AudioWM::SymbolList sync;
        if (layoutCount <= 0) {
            d->symbolValueCount = 2;
        } else {
            d->symbolValueCount = symbolValueCount;
            d->alphabetSize = static_cast<std::int32_t>(1u << static_cast<std::uint32_t>(bitsPerSymbolValue));
            if (syncPairs != nullptr && syncCount > 0) {
                sync.assign(syncPairs, syncPairs + syncCount);
            }
        }
        d->payload = std::make_unique<AudioWM::StackedPld>(std::move(sync), longBitCount, shortBitCount,
                                                           singleKind != 0, bitsPerSymbolValue, cyclicBits);
        return d.release();
    } catch (...) {
        return nullptr;
    }
}

std::int32_t trov_emb_pld_add_bit2CyclicSymbol(PayloadDescriptor* descriptor, std::int32_t bitsPerSymbolValue,
                                               std::uint8_t singleKind, std::int32_t step,
                                               std::int32_t modulus) {
    if (descriptor == nullptr || !descriptor->payload) {
        return -1;
    }
    return guarded([&] {
        const auto s = static_cast<std::uint32_t>(step);
        const auto n = static_cast<std::uint32_t>(modulus);
        AudioWM::StackedECEnc::Append(descriptor->payload->longChain(),
                                      std::make_unique<AudioWM::CyclicEncoder>(bitsPerSymbolValue, s, n));
        if (singleKind == 0) {
            AudioWM::StackedECEnc::Append(descriptor->payload->shortChain(),
                                          std::make_unique<AudioWM::CyclicEncoder>(bitsPerSymbolValue, s, n));
        }
        // A negative count is filled in from the value width: 3 bits give 8.
        if (descriptor->symbolValueCount < 0) {
            descriptor->symbolValueCount =
                static_cast<std::int32_t>(1u << static_cast<std::uint32_t>(bitsPerSymbolValue));
        }
        return 0;
    });
}

// A single kind payload gets its parity stage in the long chain even when longPartBits is 0. The
// constructor flag sets odd parity for long packets and is false for short ones.
std::int32_t trov_emb_pld_add_parity(PayloadDescriptor* descriptor, std::int32_t parityCount,
                                     std::uint8_t singleKind, std::int32_t, std::int32_t longPartBits,
                                     std::int32_t shortPartBits) {
    if (descriptor == nullptr || !descriptor->payload) {
        return -1;
    }
    return guarded([&] {
        if (longPartBits != 0 || singleKind != 0) {
            AudioWM::StackedECEnc::Append(descriptor->payload->longChain(),
                                          std::make_unique<AudioWM::ParityEncSymb>(parityCount, true));
        }
        if (shortPartBits != 0 && singleKind == 0) {
            AudioWM::StackedECEnc::Append(descriptor->payload->shortChain(),
                                          std::make_unique<AudioWM::ParityEncSymb>(parityCount, false));
        }
        return 0;
    });
}

// Cuts a + b down to a multiple of c: 20 + 16 with c of 5 gives 35. The remainder follows the sign
// of the sum, so -7 + 1 with c of 4 gives -4, not -8.
std::int32_t AlignPayloadLength(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (b < 1) {
        return a;
    }
    if (c == 0) {
        return a + b;
    }
    return a + b - (a + b) % c;
}

bool IsDualRate(std::int32_t rateFlag) {
    return rateFlag == 2;
}

void trov_emb_create(PayloadDescriptor* descriptor, std::int32_t key, float sampleRate, std::int32_t channels,
                     const BandParams* band, std::uint8_t detectorDebug, TrovEmbedder** core,
                     std::int32_t cyclicBlockLength, std::int32_t cyclicPacketBlocks,
                     std::int32_t cyclicSymbolCount) {
    // Taken over before any check, so the descriptor is freed on each path and the caller must not
    // use it afterwards, even if no core results.
    std::unique_ptr<PayloadDescriptor> owned(descriptor);
    if (core == nullptr) {
        return;
    }
    *core = nullptr;
    if (descriptor == nullptr || !descriptor->payload || band == nullptr || channels < 1) {
        return;
    }
    try {
        auto c = std::make_unique<TrovEmbedder>();
        const BandParams& b = *band;
        c->carrierLength = b.blockLength;
        c->channelCount = channels;
        c->payload = std::move(descriptor->payload);
        c->symbolsInPacket = c->payload->GetSymbolCount();
        c->symbolValueCount = descriptor->symbolValueCount;
        c->alphabetSize = descriptor->alphabetSize;
        c->longPacketFlag = 1;
        c->symbolsPerLongPacket = c->payload->GetSymbolCount();
        // Frees the emptied descriptor, so its counts have to be copied before this.
        owned.reset();
        c->channels.assign(static_cast<std::size_t>(channels), dsp::ChannelState(sampleRate, b));
        c->blocksPerCarrier = 2 * b.blockLength / 1024 - 1;
        c->channelBlock.assign(TrovEmbedder::kBlock, 0.0f);
        SetUpDetector(*c, b, sampleRate, detectorDebug, cyclicBlockLength, cyclicPacketBlocks,
                      cyclicSymbolCount);
        SetUpCarriers(*c, c->symbolValueCount, c->alphabetSize, key, sampleRate, b);
        // Marking starts with trov_emb_start_marking.
        c->embInfo.markingEnabled = 0;
        *core = c.release();
    } catch (...) {
        *core = nullptr;
    }
}

std::int32_t trov_emb_set_peak_detection(TrovEmbedder* core, float level) {
    if (core == nullptr) {
        return -1;
    }
    for (dsp::ChannelState& state : core->channels) {
        state.setPeakLevel(level);
    }
    return 0;
}

std::int32_t trov_emb_set_debug_output(TrovEmbedder* core, const char* target) {
    if (core == nullptr) {
        return -1;
    }
    return guarded([&] {
        if (target == nullptr) {
            core->debugOutput = nullptr;
            core->debugEnabled = 0;
        } else if (std::strcmp(target, "stdout") == 0) {
            core->debugOutput = &std::cout;
            core->debugEnabled = 1;
        } else if (std::strcmp(target, "stderr") == 0) {
            core->debugOutput = &std::cerr;
            core->debugEnabled = 1;
        } else {
            if (core->debugFile.is_open()) {
                core->debugFile.close();
            }
            core->debugFile.open(target, std::ios::out | std::ios::trunc);
            if (core->debugFile.is_open()) {
                core->debugFile.clear();
            } else {
                // In the failed state writes to the stream do nothing, so debugOutput may point at
                // it either way.
                core->debugFile.setstate(std::ios::failbit);
            }
            core->debugOutput = &core->debugFile;
            core->debugEnabled = 1;
        }
        return 0;
    });
}

// ---- entry points ----

std::int32_t trov_emb_get_payload_size(TrovEmbedder* core) {
    return core == nullptr ? 0 : core->payload->GetLongBitCount();
}

std::int32_t trov_emb_get_short_payload_size(TrovEmbedder* core) {
    return core == nullptr ? 0 : core->payload->GetShortBitCount();
}

std::int32_t trov_emb_get_encoded_size(TrovEmbedder* core, std::int32_t bitCount) {
    if (core == nullptr) {
        return 0;
    }
    const std::int32_t r = guarded([&] { return core->payload->GetLongEncodedLength(bitCount); });
    return r < 0 ? 0 : r;
}

std::int32_t trov_emb_get_symbol_count(TrovEmbedder* core) {
    return core == nullptr ? 0 : core->symbolsPerLongPacket;
}

std::int32_t trov_emb_get_block_length(TrovEmbedder* core) {
    return core == nullptr ? 0 : core->channelCount * TrovEmbedder::kBlock;
}

std::int32_t trov_emb_get_layer_to_watermark(TrovEmbedder* core, std::int32_t* layer) {
    if (core == nullptr) {
        return -1;
    }
    if (layer != nullptr) {
        *layer = core->detection.Active() ? core->detection.LayerToWatermark() : 0;
    }
    return 0;
}

// Answers 1 only before the first block of a packet is embedded. Asking also latches bit 0 of
// payloadRequest, which turns Detect's next event into 1 or 3.
std::int32_t trov_emb_need_payload(TrovEmbedder* core) {
    if (core == nullptr) {
        return 0;
    }
    if (core->embInfo.blockPhase == 0 && core->symbolIndex == 0) {
        core->payloadRequest = static_cast<std::uint8_t>(core->payloadRequest | 1);
        return 1;
    }
    return 0;
}

// A refused payload returns -1, yet the counters are still restarted or realigned, so packet
// timing does not depend on the load.
std::int32_t trov_emb_set_payload_and_resync(TrovEmbedder* core, std::int32_t bitCount,
                                             const std::uint8_t* bits, std::uint8_t longPacket,
                                             std::uint8_t resynchronise) {
    if (core == nullptr) {
        return -1;
    }
    return guarded([&] {
        AudioWM::StackedPld& pld = *core->payload;
        const std::int32_t expected = longPacket != 0 ? pld.GetLongBitCount() : pld.GetShortBitCount();
        std::int32_t result = -1;
        if (bitCount == expected && (bitCount == 0 || bits != nullptr)) {
            try {
                const std::vector<std::uint8_t> list(bits, bits + bitCount);
                pld.SetPayloadBits(list, longPacket);
                result = 0;
            } catch (...) {
                result = -1;
            }
        }
        // Must come before ResyncLoad, which wraps the symbol index by this length.
        if (longPacket != 0) {
            core->symbolsPerLongPacket = pld.GetSymbolCount();
        }
        if (resynchronise != 0) {
            core->ResyncLoad(longPacket != 0);
        } else {
            core->packetPosition = (core->packetPosition & ~1u) | (longPacket != 0 ? 0u : 1u);
            core->symbolIndex = 0;
            core->embInfo.blockPhase = 0;
            core->symbolsInPacket = pld.GetSymbolCount();
        }
        return result;
    });
}

// eventKind is read before it is written, so the caller has to set it. No audio is returned here.
std::int32_t trov_emb_detect(TrovEmbedder* core, std::int32_t, const float* input, std::int32_t* outputCount,
                             float*, std::int32_t* eventKind, std::int32_t* blockOffset,
                             std::int32_t* sampleOffset) {
    if (core == nullptr || input == nullptr || outputCount == nullptr || eventKind == nullptr ||
        blockOffset == nullptr || sampleOffset == nullptr) {
        return -1;
    }
    *outputCount = 0;
    return guarded([&] {
        core->Detect(input, *eventKind, *blockOffset, *sampleOffset);
        return 0;
    });
}

std::int32_t trov_emb_embed(TrovEmbedder* core, std::int32_t, const float* input, std::int32_t* outputCount,
                            float* output) {
    if (core == nullptr || input == nullptr || outputCount == nullptr || output == nullptr) {
        return -1;
    }
    *outputCount = 0;
    return guarded([&] {
        core->Embed(input, *outputCount, output);
        return 0;
    });
}

std::int32_t trov_emb_reset(TrovEmbedder* core) {
    if (core == nullptr) {
        return -1;
    }
    return guarded([&] {
        core->Reset();
        return 0;
    });
}

// Creation leaves marking off; this turns on marking and detection together.
std::int32_t trov_emb_start_marking(TrovEmbedder* core) {
    if (core == nullptr) {
        return -1;
    }
    core->embInfo.markingEnabled = 1;
    core->detection.EnableDetection();
    return 0;
}

std::int32_t trov_emb_destroy(TrovEmbedder* core) {
    if (core != nullptr) {
        core->payload.reset();
        core->embInfo = dsp::EmbInfo{};
        core->debugFile.close();
        core->channels.clear();
        delete core;
    }
    return 0;
}

}  // extern "C"
