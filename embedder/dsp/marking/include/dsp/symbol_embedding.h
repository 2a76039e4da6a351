#pragma once
// The symbols in the frequency domain: the carrier tables, the slot layout
// over the bins of the marked band, and the marking of one analysis spectrum
// (turning each bin's phase towards the current symbol's carrier, or away
// from an older mark's carrier in an erasing slot, within the phase limits).

#include "dsp/band_params.h"
#include "dsp/vec.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace dsp {

// One per core, shared by all channels; used only on the embedding thread.
// embed leaves the tables and the slot layout unchanged (it only uses a
// scratch area of its own, so channels call it one after another).
struct EmbInfo {
    // (first, second) carrier offsets in complex values; second = -1: none.
    using SymbolPair = std::pair<std::int32_t, std::int32_t>;

    // Adds one layer of carrierCount carriers of highBinA values and its
    // slots (an erasing slot first when withErasingSlot, then a main slot).
    // Returns the band record's eraseExclusive flag.
    bool addLayer(std::uint32_t carrierCount, std::uint32_t highBinA, std::uint32_t blocksPerSymbol,
                  float quality, std::uint32_t carrierLength, std::uint32_t lowBin, std::uint32_t highBin,
                  bool withErasingSlot, bool dualRate, const BandParams& band);

    // Carrier offsets of symbol value s at sample position p; (0, -1) while
    // marking is off or p is not on a 512-sample block boundary.
    SymbolPair symbolPositions(std::int32_t s, std::int32_t p) const;

    // Per-block advance of the block phase, carrying into the symbol counter
    // c (of n per cycle) and the cycle counter r (of 2 x layerCount).
    void advanceBlock(std::int32_t& symbolCounter, std::int32_t symbolsPerCycle, std::int32_t& cycleCounter);

    // Marks bins lowBin .. highBin - 1 of spectrum in place. slotGains and
    // pairs have one entry per slot (slotGains may be rewritten); polarity is
    // indexed by layer; phaseLimits as the quality model returns them (an
    // unlimited bin holds +infinity). m and o are the block step's two mode
    // flags, presence its detector's presence decision. A slot whose
    // offsets fall outside its table is left unmarked.
    void embed(const std::vector<bool>& polarity, std::vector<float>& slotGains, float quality,
               const std::vector<SymbolPair>& pairs, std::uint32_t activeSlots, vec::cfloat* spectrum,
               const std::vector<float>& phaseLimits, bool presence, int m, int o);

    std::size_t slotCount() const noexcept { return slotIsMain.size(); }
    std::uint32_t carrierCount() const noexcept { return carrierLength == 0 ? 0 : tableSize / carrierLength; }
    bool blockPhaseIsZero() const noexcept { return blockPhase == 0; }
    // Copies carrierLength values into carrier c of the current layer.
    void setCarrier(std::uint32_t c, const vec::cfloat* values);

    std::int32_t layerIndex = -1;
    std::vector<std::vector<vec::cfloat>> carrierTables;
    std::uint8_t dualRate = 0;
    std::uint32_t binCount = 0;
    float minQuality = 10.0f;
    std::uint32_t lowBin = 0;
    std::uint32_t highBin = 0;
    std::vector<std::int32_t> binSlotMask;
    std::vector<bool> slotIsMain;
    std::uint32_t blocksPerSymbol = 0;
    std::uint32_t carrierLength = 0;
    std::uint32_t tableSize = 0;
    float quality = 0.0f;
    std::uint32_t blockPhase = 0;
    std::vector<std::int32_t> slotLayer;
    std::uint8_t markingEnabled = 0;
    std::uint8_t passThrough = 0;
    std::uint32_t layerCount = 0;
    std::uint8_t eraseExclusive = 0;

  private:
    // A block step's mode flags m and o with what follows from them.
    struct BlockMode {
        int m;
        int o;
        bool flagA;  // m == 0, o != 0, several layers: first carrier only, halved
        bool flagB;  // m != 0, o == 0, several layers: second carrier only
        bool presence;
    };
    // Where one bin is turned: the mixed carrier of its main slots and of its
    // erasing slots, with their largest gains, the erasing gap weight C and
    // whether every erasing slot is strong.
    struct BinTarget {
        vec::cfloat main{};
        float mainGain = 0.0f;
        bool mainSeen = false;
        vec::cfloat erase{};
        float eraseGain = 0.0f;
        float eraseWeight = 1.0f;
        bool allStrong = true;
        bool eraseSeen = false;
    };

    void addSlot(bool main);
    // The stages of embed: each slot's carrier view, level and gain; one
    // bin's target over its slots; the bin turned towards it within limit.
    void prepareSlots(std::size_t slots, std::vector<float>& slotGains, float quality,
                      const std::vector<SymbolPair>& pairs, std::uint32_t activeSlots, const BlockMode& mode);
    BinTarget binTarget(std::uint32_t k, std::uint32_t binSlots, std::size_t slots,
                        const std::vector<bool>& polarity, const std::vector<float>& slotGains, float weight,
                        const BlockMode& mode) const;
    static vec::cfloat turnBin(vec::cfloat bin, float limit, const BinTarget& target);

    // Per-slot carrier views and temporaries of one embed call, sized at addLayer.
    std::vector<const vec::cfloat*> slotCarrier_;
    std::vector<std::vector<vec::cfloat>> temp_;
    std::vector<float> strongLevel_;
    std::vector<float> eraseWeight_;
};

}  // namespace dsp
