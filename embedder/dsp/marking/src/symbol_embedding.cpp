/*
 * Hides symbols in a block's spectrum by turning the phases of its bins against stored carrier
 * phases, leaving magnitudes as they were. addLayer sets the band geometry, reserves a carrier
 * table and adds slots; setCarrier then fills that table row by row. For a block, symbolPositions
 * turns a symbol number into table offsets, and embed passes them to prepareSlots, which picks a
 * carrier row per slot, then has binTarget combine the rows for each bin and turnBin apply the
 * result. The calls share blockPhase: symbolPositions reads it and advanceBlock moves it on.
 */
#include "dsp/symbol_embedding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dsp {

namespace {

constexpr float kPi = 3.14159265358979f;
// Successive slots of one bin mix as weight x earlier + gain x this one, with
// weight = 10^(slope x (minQuality - reference)).
constexpr float kLayerWeightSlope = 0.15f;
// The weight is 1 when minQuality equals this reference; one unit above it the weight is 10^0.15,
// about 1.41, which favours the earlier slots.
constexpr float kLayerWeightReference = 6.5f;
// An erasing slot's gap weight C = base - slope x level, within [0, max].
constexpr float kEraseWeightBase = 0.8f;
constexpr float kEraseWeightSlope = 0.0825f;
constexpr float kEraseWeightMax = 0.2f;
// Erasing slots all at or above this level may turn a bin past the opposite.
constexpr float kStrongLevel = 7.75f;
// Slot gains (as powers of ten) in the two layer-switching modes of a block.
constexpr float kSecondCarrierGainExponent = -0.15f;
// As plain factors the two gains are about 0.708 for the second carrier and 0.668 for the first.
constexpr float kFirstCarrierGainExponent = -0.175f;

// Corrects by one turn only, which is enough for inputs within three times pi either way. A
// carrier at 3.0 and a bin at -3.0 differ by 6.0, which becomes about -0.28, the short way round.
float wrapPi(float d) {
    if (d > kPi) {
        d -= 2.0f * kPi;
    } else if (d < -kPi) {
        d += 2.0f * kPi;
    }
    return d;
}

}  // namespace

// Sets bit j in the mask of each bin the new slot covers. It reads lowBin, highBin, carrierLength
// and binCount, so addLayer must have stored these and resized binSlotMask first.
void EmbInfo::addSlot(bool main) {
    const auto j = static_cast<std::uint32_t>(slotIsMain.size());
    slotIsMain.push_back(main);
    if (j >= 32) {
        return;  // masks hold 32 slots; the configuration adds at most two
    }
    const std::uint32_t end = std::min(highBin, carrierLength);
    for (std::uint32_t k = lowBin; k < end && k < binCount && k < binSlotMask.size(); ++k) {
        binSlotMask[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(binSlotMask[k]) | (1u << j));
    }
}

// Each call adds one carrier table and one or two slots, while the geometry fields are
// overwritten, so the last layer's values apply to all slots. The result tells whether this band
// is erase-exclusive.
bool EmbInfo::addLayer(std::uint32_t carrierCount, std::uint32_t highBinA, std::uint32_t blocksPerSymbol_,
                       float quality_, std::uint32_t carrierLength_, std::uint32_t lowBin_,
                       std::uint32_t highBin_, bool withErasingSlot, bool dualRate_, const BandParams& band) {
    // Only the first layer sets binCount; a later layer with more bins gets a bigger table, but
    // addSlot still stops at this count.
    if (layerIndex == -1) {
        binCount = highBinA;
    }
    layerIndex += 1;
    // The table starts as zeros and has to be filled through setCarrier before the next addLayer,
    // because setCarrier writes to the newest table only.
    carrierTables.emplace_back(static_cast<std::size_t>(carrierCount) * highBinA, vec::cfloat(0.0f, 0.0f));
    if (binSlotMask.size() < highBinA) {
        binSlotMask.resize(highBinA, 0);
    }
    blocksPerSymbol = blocksPerSymbol_;
    carrierLength = carrierLength_;
    tableSize = highBinA * carrierCount;
    quality = quality_;
    blockPhase = 0;
    markingEnabled = 1;
    lowBin = lowBin_;
    highBin = highBin_;
    minQuality = std::min(quality_, minQuality);

    // An erasing slot and its main slot share one layer number, so with erasing slots two layers
    // give slotLayer 0, 0, 1, 1. The erasing slot goes first, and binTarget relies on this when a
    // main slot asks whether an erasing one was seen.
    const std::int32_t l = slotLayer.empty() ? 0 : slotLayer.back() + 1;
    if (withErasingSlot) {
        addSlot(false);
        slotLayer.push_back(l);
    }
    addSlot(true);
    slotLayer.push_back(l);

    dualRate = dualRate_ ? 1 : 0;
    // This flag is sticky: once one band has set it, later layers cannot clear it, unlike
    // layerCount and eraseExclusive, which follow the latest band.
    passThrough = static_cast<std::uint8_t>(passThrough | (band.passThrough ? 1 : 0));
    layerCount = static_cast<std::uint32_t>(std::max(0, band.layerCount));
    eraseExclusive = band.eraseExclusive ? 1 : 0;

    const std::size_t slots = slotIsMain.size();
    // The pointers are dropped because they may point into temp_, which the next line rebuilds.
    slotCarrier_.assign(slots, nullptr);
    temp_.assign(slots, std::vector<vec::cfloat>(carrierLength));
    strongLevel_.assign(slots, 0.0f);
    eraseWeight_.assign(slots, 0.0f);
    return eraseExclusive != 0;
}

// Returns table offsets for symbol s at the current blockPhase; a second offset of -1 means there
// is only one carrier. At single rate, s = 2 with 32 blocks per symbol, phase 5 and 107 bins gives
// (64 + 5) x 107 = 7383. Positions p that are not a multiple of 512 get {0, -1}, as does disabled
// marking.
EmbInfo::SymbolPair EmbInfo::symbolPositions(std::int32_t s, std::int32_t p) const {
    SymbolPair result{0, -1};
    if (markingEnabled == 0 || p % 512 != 0 || blocksPerSymbol == 0) {
        return result;
    }
    const auto bps = static_cast<std::int64_t>(blocksPerSymbol);
    const auto len = static_cast<std::int64_t>(carrierLength);
    if (dualRate != 0) {
        const std::uint32_t m = carrierLength == 0 ? 0 : tableSize / blocksPerSymbol / carrierLength - 1;
        if (m >= 1) {
            // The second carrier belongs to symbol 2^e, with e the whole part of log2(m). A table
            // of five symbols has m = 4 and e = 2, so it is symbol 4 at the same block phase.
            const auto e = static_cast<int>(std::log(static_cast<double>(m)) / std::log(2.0));
            result.second = static_cast<std::int32_t>(
                len * (static_cast<std::int64_t>(blockPhase) + bps * (std::int64_t{1} << e)));
        }
        const std::int64_t q = p / 512;
        // Shifts the block back by q, wrapping inside the symbol. The remainder keeps the sign of
        // its operand: with 32 blocks, phase 3 and q = 40 it is -5, which the correction below
        // turns into 27.
        std::int64_t b = (bps + static_cast<std::int64_t>(blockPhase) - q) % bps;
        if (b < 0) {
            b += bps;
        }
        result.first = static_cast<std::int32_t>(len * (b + bps * s));
    } else {
        result.first = static_cast<std::int32_t>((static_cast<std::int64_t>(s) * bps + blockPhase) * len);
    }
    return result;
}

// Counts like an odometer: blocks carry into symbols and symbols into cycles, which wrap at twice
// layerCount. With two layers cycleCounter runs from 0 to 3. symbolCounter is tested for equality,
// so it must start below symbolsPerCycle to wrap.
void EmbInfo::advanceBlock(std::int32_t& symbolCounter, std::int32_t symbolsPerCycle,
                           std::int32_t& cycleCounter) {
    blockPhase += 1;
    if (blockPhase < blocksPerSymbol) {
        return;
    }
    blockPhase = blocksPerSymbol == 0 ? 0 : blockPhase % blocksPerSymbol;
    symbolCounter += 1;
    if (symbolCounter != symbolsPerCycle) {
        return;
    }
    symbolCounter = 0;
    cycleCounter += 1;
    if (cycleCounter >= static_cast<std::int32_t>(2 * layerCount)) {
        cycleCounter = 0;
    }
}

// Copies carrierLength values into row c of the newest layer's table, so values must hold that
// many. A row that would not fit is ignored without any signal to the caller.
void EmbInfo::setCarrier(std::uint32_t c, const vec::cfloat* values) {
    if (carrierTables.empty()) {
        return;
    }
    auto& table = carrierTables.back();
    const std::size_t offset = static_cast<std::size_t>(c) * carrierLength;
    if (offset + carrierLength > table.size()) {
        return;
    }
    std::copy(values, values + carrierLength, table.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Changes spectrum in place between lowBin and highBin. slotGains is both input and output:
// prepareSlots may replace entries, and the caller sees the new values afterwards. An infinite
// phase limit means the turn is not limited.
void EmbInfo::embed(const std::vector<bool>& polarity, std::vector<float>& slotGains, float quality,
                    const std::vector<SymbolPair>& pairs, std::uint32_t activeSlots, vec::cfloat* spectrum,
                    const std::vector<float>& phaseLimits, bool presence, int m, int o) {
    const std::size_t slots =
        std::min({slotIsMain.size(), slotGains.size(), pairs.size(), slotCarrier_.size()});
    // The two conditions exclude each other, since one needs m zero and o nonzero and the other
    // the reverse. With both zero, both nonzero or fewer than two layers, neither mode applies.
    const BlockMode mode{m, o, m == 0 && o != 0 && layerCount > 1, m != 0 && o == 0 && layerCount > 1,
                         presence};
    prepareSlots(slots, slotGains, quality, pairs, activeSlots, mode);

    const float weight = std::pow(10.0f, kLayerWeightSlope * (minQuality - kLayerWeightReference));
    for (std::uint32_t k = lowBin; k < highBin; ++k) {
        // Leaving the loop is enough, because every later k would fail the same bound. The length
        // of spectrum is not checked here, so the caller must provide all the bins that are
        // reached.
        if (k >= binSlotMask.size() || k >= carrierLength || k >= phaseLimits.size()) {
            break;
        }
        const auto binSlots =
            static_cast<std::int32_t>(activeSlots & static_cast<std::uint32_t>(binSlotMask[k]));
        if (binSlots <= 0) {
            continue;
        }
        const BinTarget target =
            binTarget(k, static_cast<std::uint32_t>(binSlots), slots, polarity, slotGains, weight, mode);
        spectrum[k] = turnBin(spectrum[k], phaseLimits[k], target);
    }
}

void EmbInfo::prepareSlots(std::size_t slots, std::vector<float>& slotGains, float quality,
                           const std::vector<SymbolPair>& pairs, std::uint32_t activeSlots,
                           const BlockMode& mode) {
    const std::size_t len = carrierLength;
    for (std::size_t j = 0; j < slots; ++j) {
        // The level falls by a third of the gain in dB: a gain of 2 is about 6 dB and takes off 2.
        // It must be read before the gain is replaced below. A zero gain gives an infinite level,
        // hence C = 0.
        const float v = quality - (20.0f * std::log10(slotGains[j])) / 3.0f;
        strongLevel_[j] = v;
        // C stays at 0.2 up to a level of about 7.27, is 0.8 - 0.66 = 0.14 at level 8 and reaches
        // zero near 9.7.
        eraseWeight_[j] = std::clamp(kEraseWeightBase - kEraseWeightSlope * v, 0.0f, kEraseWeightMax);
        // A null pointer makes binTarget skip the slot. Without this reset, an inactive slot or
        // one with a bad offset would keep the row of an earlier block.
        slotCarrier_[j] = nullptr;
        if (j >= 32 || (activeSlots & (1u << j)) == 0) {
            continue;
        }
        const auto layer = static_cast<std::size_t>(slotLayer[j]);
        if (layer >= carrierTables.size()) {
            continue;
        }
        const auto& table = carrierTables[layer];
        auto valid = [&](std::int32_t off) {
            return off >= 0 && static_cast<std::size_t>(off) + len <= table.size();
        };
        const auto [first, second] = pairs[j];
        if (mode.flagB && second >= 0) {
            if (!valid(second)) {
                continue;
            }
            slotCarrier_[j] = table.data() + second;
            slotGains[j] = std::pow(10.0f, kSecondCarrierGainExponent);
            continue;
        }
        // The second offset need not be valid in flagA mode, because only the first row is read
        // there.
        if (!valid(first) || (second >= 0 && !mode.flagA && !valid(second))) {
            continue;
        }
        if (second >= 0) {
            // Each slot has its own buffer, since slotCarrier_ keeps pointing to it until all bins
            // have been processed.
            auto& t = temp_[j];
            const vec::cfloat* a = table.data() + first;
            if (mode.flagA) {
                for (std::size_t k = 0; k < len; ++k) {
                    // Halving leaves the carrier's phase alone; it only lowers its share when
                    // binTarget adds it to another slot's row.
                    t[k] = a[k] * 0.5f;
                }
            } else {
                const vec::cfloat* b = table.data() + second;
                for (std::size_t k = 0; k < len; ++k) {
                    t[k] = (b[k] + a[k]) * 0.5f;
                }
            }
            slotCarrier_[j] = t.data();
        } else {
            slotCarrier_[j] = table.data() + first;
        }
        if (mode.flagB) {
            slotGains[j] = std::pow(10.0f, kSecondCarrierGainExponent);
        } else if (mode.flagA) {
            slotGains[j] = std::pow(10.0f, kFirstCarrierGainExponent);
        }
    }
}

// Combines the carriers of a bin's slots into one main and one erasing target. The first carrier
// of a kind enters unscaled, as only the angle of the sum is used later; the following ones are
// mixed in with weight and gain.
EmbInfo::BinTarget EmbInfo::binTarget(std::uint32_t k, std::uint32_t binSlots, std::size_t slots,
                                      const std::vector<bool>& polarity, const std::vector<float>& slotGains,
                                      float weight, const BlockMode& mode) const {
    BinTarget target;
    for (std::size_t j = 0; j < slots; ++j) {
        if ((binSlots & (1u << j)) == 0 || slotCarrier_[j] == nullptr) {
            continue;
        }
        vec::cfloat z = slotCarrier_[j][k];
        if (slotIsMain[j]) {
            target.main = target.mainSeen ? weight * target.main + slotGains[j] * z : z;
            // Clearing mainSeen also makes the next main slot start a new sum instead of adding to
            // this one. In the pass-through case, presence or an earlier erasing slot drops the
            // erasing target and keeps the main one only in flagA mode.
            if (passThrough == 0) {
                target.mainSeen = true;
            } else if (mode.presence || target.eraseSeen) {
                target.mainSeen = mode.flagA;
                target.eraseSeen = false;
            } else {
                target.mainSeen = mode.o != 0 || mode.m != 0;
            }
            if (eraseExclusive != 0 && mode.flagA) {
                target.mainSeen = false;
            }
            target.mainGain = std::max(target.mainGain, slotGains[j]);
        } else {
            const auto layer = static_cast<std::size_t>(slotLayer[j]);
            // A layer with false or absent polarity has its carrier negated, which moves the
            // erasing target by half a turn.
            if (layer >= polarity.size() || !polarity[layer]) {
                z = -z;
            }
            target.erase = target.eraseSeen ? weight * target.erase + slotGains[j] * z : z;
            target.allStrong = target.allStrong && strongLevel_[j] >= kStrongLevel;
            target.eraseWeight = std::min(target.eraseWeight, eraseWeight_[j]);
            target.eraseGain = std::max(target.eraseGain, slotGains[j]);
            target.eraseSeen = true;
        }
    }
    return target;
}

// Rebuilds the bin from its old magnitude and a new phase, so a zero bin stays zero. The erasing
// turn comes first, and the main turn is measured from the phase it leaves.
vec::cfloat EmbInfo::turnBin(vec::cfloat bin, float limit, const BinTarget& target) {
    const float magnitude = std::abs(bin);
    float phi = std::atan2(bin.imag(), bin.real());
    const bool unlimited = std::isinf(limit);
    if (target.eraseSeen) {
        const float d = wrapPi(std::atan2(target.erase.imag(), target.erase.real()) - phi);
        const float ad = std::fabs(d);
        float a;
        if (unlimited) {
            // Turn exactly opposite the older carrier, or close the gap
            // when it is below C; never infinity times a zero gain.
            a = target.eraseWeight > ad ? ad : kPi - ad;
            if (target.eraseGain == 0.0f) {
                a = 0.0f;
            }
        } else {
            a = target.eraseGain * limit;
            if (target.eraseWeight > ad) {
                a = std::min(a, ad);
            }
        }
        const float s = d < 0.0f ? -1.0f : 1.0f;
        float step = -s * a;
        if (target.allStrong && ad + a - kPi > 0.0f) {
            step += s * (ad + a - kPi);
        }
        phi += step;
    }
    if (target.mainSeen) {
        const float d = wrapPi(std::atan2(target.main.imag(), target.main.real()) - phi);
        float step;
        if (unlimited) {
            step = d;
        } else if (d < 0.0f) {
            // Moves towards the main carrier without passing it. With limit 0.2 and gain 0.5 the
            // turn is at most 0.1, and a gap of 0.05 is closed exactly.
            step = std::max(d, -limit * target.mainGain);
        } else {
            step = std::min(d, limit * target.mainGain);
        }
        phi += step;
    }
    return {magnitude * std::cos(phi), magnitude * std::sin(phi)};
}

}  // namespace dsp
