#include "dsp/symbol_embedding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dsp {

namespace {

constexpr float kPi = 3.14159265358979f;

float wrapPi(float d)
{
    if (d > kPi) {
        d -= 2.0f * kPi;
    } else if (d < -kPi) {
        d += 2.0f * kPi;
    }
    return d;
}

} // namespace

void EmbInfo::addSlot(bool main)
{
    const auto j = static_cast<std::uint32_t>(slotIsMain.size());
    slotIsMain.push_back(main);
    if (j >= 32) {
        return; // masks hold 32 slots; the configuration adds at most two
    }
    const std::uint32_t end = std::min(highBin, carrierLength);
    for (std::uint32_t k = lowBin; k < end && k < binCount && k < binSlotMask.size(); ++k) {
        binSlotMask[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(binSlotMask[k]) | (1u << j));
    }
}

bool EmbInfo::addLayer(std::uint32_t carrierCount, std::uint32_t highBinA, std::uint32_t blocksPerSymbol_,
                       float quality_, std::uint32_t carrierLength_, std::uint32_t lowBin_, std::uint32_t highBin_,
                       bool withErasingSlot, bool dualRate_, const BandParams& band)
{
    if (layerIndex == -1) {
        binCount = highBinA;
    }
    layerIndex += 1;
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

    const std::int32_t l = slotLayer.empty() ? 0 : slotLayer.back() + 1;
    if (withErasingSlot) {
        addSlot(false);
        slotLayer.push_back(l);
    }
    addSlot(true);
    slotLayer.push_back(l);

    dualRate = dualRate_ ? 1 : 0;
    passThrough = static_cast<std::uint8_t>(passThrough | (band.passThrough ? 1 : 0));
    layerCount = static_cast<std::uint32_t>(std::max(0, band.layerCount));
    eraseExclusive = band.eraseExclusive ? 1 : 0;

    const std::size_t slots = slotIsMain.size();
    slotCarrier_.assign(slots, nullptr);
    temp_.assign(slots, std::vector<vec::cfloat>(carrierLength));
    strongLevel_.assign(slots, 0.0f);
    eraseWeight_.assign(slots, 0.0f);
    return eraseExclusive != 0;
}

EmbInfo::SymbolPair EmbInfo::symbolPositions(std::int32_t s, std::int32_t p) const
{
    SymbolPair result{0, -1};
    if (markingEnabled == 0 || p % 512 != 0 || blocksPerSymbol == 0) {
        return result;
    }
    const auto bps = static_cast<std::int64_t>(blocksPerSymbol);
    const auto len = static_cast<std::int64_t>(carrierLength);
    if (dualRate != 0) {
        const std::uint32_t m = carrierLength == 0 ? 0 : tableSize / blocksPerSymbol / carrierLength - 1;
        if (m >= 1) {
            const auto e = static_cast<int>(std::log(static_cast<double>(m)) / std::log(2.0));
            result.second = static_cast<std::int32_t>(len * (static_cast<std::int64_t>(blockPhase) + bps * (std::int64_t{1} << e)));
        }
        const std::int64_t q = p / 512;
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

void EmbInfo::advanceBlock(std::int32_t& symbolCounter, std::int32_t symbolsPerCycle, std::int32_t& cycleCounter)
{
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

void EmbInfo::setCarrier(std::uint32_t c, const vec::cfloat* values)
{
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

void EmbInfo::embed(const std::vector<bool>& polarity, std::vector<float>& slotGains, float quality,
                    const std::vector<SymbolPair>& pairs, std::uint32_t activeSlots, vec::cfloat* spectrum,
                    const std::vector<float>& phaseLimits, bool presence, int m, int o)
{
    const std::size_t slots = std::min({slotIsMain.size(), slotGains.size(), pairs.size(), slotCarrier_.size()});
    const float weight = std::pow(10.0f, 0.15f * (minQuality - 6.5f));
    const bool flagA = m == 0 && o != 0 && layerCount > 1;
    const bool flagB = m != 0 && o == 0 && layerCount > 1;
    const std::size_t len = carrierLength;

    // Slot carriers and levels; a slot without a valid carrier is dropped.
    for (std::size_t j = 0; j < slots; ++j) {
        const float v = quality - (20.0f * std::log10(slotGains[j])) / 3.0f;
        strongLevel_[j] = v;
        eraseWeight_[j] = std::clamp(0.8f - 0.0825f * v, 0.0f, 0.2f);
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
        if (flagB && second >= 0) {
            if (!valid(second)) {
                continue;
            }
            slotCarrier_[j] = table.data() + second;
            slotGains[j] = std::pow(10.0f, -0.15f);
            continue;
        }
        if (!valid(first) || (second >= 0 && !flagA && !valid(second))) {
            continue;
        }
        if (second >= 0) {
            auto& t = temp_[j];
            const vec::cfloat* a = table.data() + first;
            if (flagA) {
                for (std::size_t k = 0; k < len; ++k) {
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
        if (flagB) {
            slotGains[j] = std::pow(10.0f, -0.15f);
        } else if (flagA) {
            slotGains[j] = std::pow(10.0f, -0.175f);
        }
    }

    for (std::uint32_t k = lowBin; k < highBin; ++k) {
        if (k >= binSlotMask.size() || k >= len || k >= phaseLimits.size()) {
            break;
        }
        const auto p = static_cast<std::int32_t>(activeSlots & static_cast<std::uint32_t>(binSlotMask[k]));
        if (p <= 0) {
            continue;
        }
        vec::cfloat mn{};
        float dMax = 0.0f;
        bool mainSeen = false;
        vec::cfloat er{};
        float bMax = 0.0f;
        float cMin = 1.0f;
        bool allStrong = true;
        bool eraseSeen = false;
        for (std::size_t j = 0; j < slots; ++j) {
            if ((static_cast<std::uint32_t>(p) & (1u << j)) == 0 || slotCarrier_[j] == nullptr) {
                continue;
            }
            vec::cfloat z = slotCarrier_[j][k];
            if (slotIsMain[j]) {
                mn = mainSeen ? weight * mn + slotGains[j] * z : z;
                if (passThrough == 0) {
                    mainSeen = true;
                } else if (presence || eraseSeen) {
                    mainSeen = flagA;
                    eraseSeen = false;
                } else {
                    mainSeen = o != 0 || m != 0;
                }
                if (eraseExclusive != 0 && flagA) {
                    mainSeen = false;
                }
                dMax = std::max(dMax, slotGains[j]);
            } else {
                const auto layer = static_cast<std::size_t>(slotLayer[j]);
                if (layer >= polarity.size() || !polarity[layer]) {
                    z = -z;
                }
                er = eraseSeen ? weight * er + slotGains[j] * z : z;
                allStrong = allStrong && strongLevel_[j] >= 7.75f;
                cMin = std::min(cMin, eraseWeight_[j]);
                bMax = std::max(bMax, slotGains[j]);
                eraseSeen = true;
            }
        }

        const vec::cfloat xk = spectrum[k];
        const float magnitude = std::abs(xk);
        float phi = std::atan2(xk.imag(), xk.real());
        const float limit = phaseLimits[k];
        const bool unlimited = std::isinf(limit);
        if (eraseSeen) {
            const float d = wrapPi(std::atan2(er.imag(), er.real()) - phi);
            const float ad = std::fabs(d);
            float a;
            if (unlimited) {
                // Turn exactly opposite the older carrier, or close the gap
                // when it is below C; never infinity times a zero gain.
                a = cMin > ad ? ad : kPi - ad;
                if (bMax == 0.0f) {
                    a = 0.0f;
                }
            } else {
                a = bMax * limit;
                if (cMin > ad) {
                    a = std::min(a, ad);
                }
            }
            const float s = d < 0.0f ? -1.0f : 1.0f;
            float step = -s * a;
            if (allStrong && ad + a - kPi > 0.0f) {
                step += s * (ad + a - kPi);
            }
            phi += step;
        }
        if (mainSeen) {
            const float d = wrapPi(std::atan2(mn.imag(), mn.real()) - phi);
            float step;
            if (unlimited) {
                step = d;
            } else if (d < 0.0f) {
                step = std::max(d, -limit * dMax);
            } else {
                step = std::min(d, limit * dMax);
            }
            phi += step;
        }
        spectrum[k] = {magnitude * std::cos(phi), magnitude * std::sin(phi)};
    }
}

} // namespace dsp
