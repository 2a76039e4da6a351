#pragma once
// The core embedder object behind the trov_emb_ entry points. Created only
// by trov_emb_create, destroyed only by trov_emb_destroy; used by one thread
// at a time (see dsp/trov_emb.h). Public for the entry points and tests.

#include "dsp/channel_state.h"
#include "dsp/detection_stage.h"
#include "dsp/overmarker.h"
#include "dsp/payload.h"
#include "dsp/symbol_embedding.h"
#include "dsp/trov_emb.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <vector>

struct TrovEmbedder {
    static constexpr std::int32_t kBlock = 512;

    std::int32_t symbolValueCount = 0;
    std::int32_t alphabetSize = 0;
    std::int32_t carrierLength = 0;           // samples
    std::uint32_t channelMask = 0xFFFFFFFFu;  // bit (i mod 32): channel i is marked, fed and reset
    std::int32_t channelCount = 0;
    std::int32_t blocksPerCarrier = 0;
    dsp::DetectionStage detection;
    std::vector<dsp::ChannelState> channels;
    std::ostream* debugOutput = nullptr;  // not owned: stdout, stderr or debugFile
    std::uint8_t debugEnabled = 0;
    std::ofstream debugFile;
    dsp::EmbInfo embInfo;
    std::uint8_t longPacketFlag = 0;   // of the current symbol
    std::uint32_t packetPosition = 0;  // bit 0: short packet; >> 1: the layer's turn
    std::int32_t symbolsPerLongPacket = 0;
    std::unique_ptr<AudioWM::StackedPld> payload;
    AudioWM::SymbolPair currentSymbol;
    std::int32_t symbolIndex = 0;
    std::int32_t symbolsInPacket = 0;
    std::uint8_t payloadRequest = 0;  // bit 0: trov_emb_need_payload answered 1
    std::uint8_t resyncRequest = 0;

    // Work areas of the block cycle, sized at creation.
    dsp::Overmarker marker;
    std::vector<float> channelBlock;

    // The bodies behind the entry points; they throw, the entry points catch.
    void Embed(const float* input, std::int32_t& outputCount, float* output);
    void ResyncLoad(bool longPacket);
    void Detect(const float* input, std::int32_t& eventKind, std::int32_t& blockOffset,
                std::int32_t& sampleOffset);
    void Reset();

    // q: the carrier offset of the layer to watermark.
    std::int32_t QuarterOffset() const;
    void FetchSymbol(std::int32_t q);
    // One block on: block phase, symbol index, packet position.
    void AdvanceCounters();
};
