#include "dsp/symbol_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using dsp::EmbInfo;
using dsp::vec::cfloat;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(EmbInfoLayer, SlotsAndMasksOverTheBand) {
    struct Case {
        bool erasing;
        std::vector<bool> mains;
        std::int32_t mask;
    };
    const Case cases[] = {{true, {false, true}, 0b11}, {false, {true}, 0b1}};
    for (const auto& c : cases) {
        EmbInfo info;
        BandParams band;
        band.eraseExclusive = true;
        // Band 1969-5015 Hz at 48000 Hz: bins 42 to 106.
        const bool exclusive = info.addLayer(32 * 17, 107, 32, 7.0f, 107, 42, 107, c.erasing, false, band);
        EXPECT_TRUE(exclusive);
        EXPECT_EQ(info.layerIndex, 0);
        EXPECT_EQ(info.binCount, 107u);
        EXPECT_EQ(info.slotIsMain, c.mains);
        EXPECT_EQ(info.slotLayer, std::vector<std::int32_t>(c.mains.size(), 0));
        EXPECT_EQ(info.carrierCount(), 32u * 17u);
        EXPECT_EQ(info.carrierTables[0].size(), 32u * 17u * 107u);
        EXPECT_EQ(info.minQuality, 7.0f);
        ASSERT_EQ(info.binSlotMask.size(), 107u);
        for (int k = 0; k < 107; ++k) {
            EXPECT_EQ(info.binSlotMask[static_cast<std::size_t>(k)], k >= 42 ? c.mask : 0) << k;
        }
    }
}

TEST(EmbInfoPositions, SlotPositionsTable) {
    struct Case {
        bool dual;
        bool marking;
        std::uint32_t blockPhase;
        std::int32_t symbol;
        std::int32_t position;
        EmbInfo::SymbolPair want;
    };
    // 32 blocks per symbol, carriers of 107 values; dual rate with 17 + 1
    // symbol values: m = 17, e = 4, the extra carriers start at value 16.
    const Case cases[] = {
        {false, true, 5, 3, 0, {10807, -1}},
        {false, true, 5, 3, 512 * 7, {10807, -1}},
        {false, true, 5, 3, 100, {0, -1}},
        {false, false, 5, 3, 0, {0, -1}},
        {true, true, 5, 2, 512 * 3, {107 * (2 + 32 * 2), 107 * (5 + 32 * 16)}},
        {true, true, 1, 0, 512 * 3, {107 * (30 + 0), 107 * (1 + 32 * 16)}},
        {true, true, 0, 1, 0, {107 * 32, 107 * (32 * 16)}},
    };
    for (const auto& c : cases) {
        EmbInfo info;
        BandParams band;
        const std::uint32_t values = c.dual ? 18 : 17;
        info.addLayer(32 * values, 107, 32, 7.0f, 107, 42, 107, false, c.dual, band);
        info.blockPhase = c.blockPhase;
        info.markingEnabled = c.marking ? 1 : 0;
        EXPECT_EQ(info.symbolPositions(c.symbol, c.position), c.want)
            << "dual " << c.dual << " phase " << c.blockPhase << " s " << c.symbol << " p " << c.position;
    }
}

TEST(EmbInfoPositions, AdvanceCarriesIntoSymbolAndCycleCounters) {
    EmbInfo info;
    BandParams band;
    band.layerCount = 2;
    info.addLayer(4 * 3, 8, 4, 7.0f, 8, 2, 6, false, false, band);
    std::int32_t symbol = 0;
    std::int32_t cycle = 0;
    std::vector<std::tuple<std::uint32_t, std::int32_t, std::int32_t>> seen;
    for (int b = 0; b < 4 * 3 * 5; ++b) {
        info.advanceBlock(symbol, 3, cycle);
        seen.emplace_back(info.blockPhase, symbol, cycle);
    }
    EXPECT_EQ(seen[0], std::make_tuple(1u, 0, 0));
    EXPECT_EQ(seen[3], std::make_tuple(0u, 1, 0));
    EXPECT_EQ(seen[11], std::make_tuple(0u, 0, 1)) << "three symbols make a cycle";
    EXPECT_EQ(seen[47], std::make_tuple(0u, 0, 0)) << "cycles wrap at 2 x layerCount";
    EXPECT_TRUE(info.blockPhaseIsZero());
}

// One marked bin (4) of an 8-bin table with two carriers: carrier 0 for the
// main slot, carrier 1 for the older mark of the erasing slot.
struct OneBin {
    EmbInfo info;
    std::vector<cfloat> spectrum = std::vector<cfloat>(8, cfloat(0.0f, 0.0f));
    std::vector<float> limits = std::vector<float>(8, 0.0f);

    explicit OneBin(bool erasing, float quality = 7.0f, bool passThrough = false) {
        BandParams band;
        band.passThrough = passThrough;
        band.eraseExclusive = false;
        info.addLayer(2, 8, 1, quality, 8, 4, 5, erasing, false, band);
    }
    void carrier(int c, float phase) {
        std::vector<cfloat> v(8, cfloat(0.0f, 0.0f));
        v[4] = std::polar(1.0f, phase);
        info.setCarrier(static_cast<std::uint32_t>(c), v.data());
    }
    float mark(float audioPhase, float limit, std::vector<float> gains, std::uint32_t active,
               bool polarity = true, bool presence = false) {
        spectrum[4] = std::polar(2.0f, audioPhase);
        limits[4] = limit;
        std::vector<EmbInfo::SymbolPair> pairs;
        for (std::size_t j = 0; j < info.slotCount(); ++j) {
            pairs.emplace_back(info.slotIsMain[j] ? 0 : 8, -1);
        }
        info.embed({polarity}, gains, info.quality, pairs, active, spectrum.data(), limits, presence, 0, 0);
        EXPECT_NEAR(std::abs(spectrum[4]), 2.0f, 1e-5f) << "the magnitude never changes";
        return std::arg(spectrum[4]);
    }
};

TEST(EmbInfoEmbed, MarkingStepIsClampedByTheLimitTimesTheGain) {
    struct Case {
        float carrierPhase;
        float limit;
        float gain;
        float want;
    };
    const Case cases[] = {
        {1.0f, 0.3f, 1.0f, 0.3f}, {1.0f, 0.3f, 2.0f, 0.6f},   {-1.0f, 0.3f, 1.0f, -0.3f},
        {0.2f, 0.3f, 1.0f, 0.2f},  // reaches the carrier
        {1.0f, kInf, 1.0f, 1.0f},  // unlimited: the full difference
        {0.0f, kInf, 1.0f, 0.0f},  // no difference, no step
        {3.0f, 0.5f, 1.0f, 0.5f}, {-3.0f, 1.0f, 1.0f, -1.0f}, {2.5f, 0.0f, 1.0f, 0.0f},  // no room
    };
    for (const auto& c : cases) {
        OneBin b(false);
        b.carrier(0, c.carrierPhase);
        EXPECT_NEAR(b.mark(0.0f, c.limit, {c.gain}, 0b1), c.want, 1e-5f)
            << c.carrierPhase << " / " << c.limit;
    }
    // Across the +-pi seam the step takes the short way round.
    OneBin seam(false);
    seam.carrier(0, -3.0f);
    EXPECT_NEAR(seam.mark(3.0f, 0.1f, {1.0f}, 0b1), 3.1f, 1e-5f);
    // An inactive slot leaves the phase alone.
    OneBin idle(false);
    idle.carrier(0, 1.0f);
    EXPECT_NEAR(idle.mark(0.5f, 0.3f, {1.0f}, 0b0), 0.5f, 1e-6f);
}

TEST(EmbInfoEmbed, ErasingStepTurnsAwayFromTheOlderMark) {
    // C = 0.8 - 0.0825 v with v = quality for gain 1; all-strong when v >= 7.75.
    auto qualityForC = [](float c) { return (0.8f - c) / 0.0825f; };
    struct Case {
        float quality;
        float oldPhase;  // relative to the audio at 0
        float limit;
        bool polarity;
        float want;
    };
    const float pi = 3.14159265f;
    const Case cases[] = {
        {qualityForC(0.1f), 0.2f, 0.5f, true, -0.5f},        // |d| not below C: A = B x L
        {qualityForC(0.2f), 0.1f, 0.5f, true, -0.1f},        // C > |d|: A = min(B x L, |d|)
        {qualityForC(0.1f), -0.2f, 0.5f, true, 0.5f},        // the other side
        {qualityForC(0.1f), 3.0f, 0.5f, true, 3.0f - pi},    // all strong: stops exactly opposite
        {qualityForC(0.1f), 0.2f, kInf, true, 0.2f - pi},    // unlimited: exactly opposite
        {qualityForC(0.2f), 0.1f, kInf, true, -0.1f},        // unlimited, C > |d|
        {qualityForC(0.1f), 0.2f - pi, 0.5f, false, -0.5f},  // polarity 0 flips the older carrier
    };
    for (const auto& c : cases) {
        OneBin b(true, c.quality);
        b.carrier(1, c.oldPhase);
        EXPECT_NEAR(b.mark(0.0f, c.limit, {1.0f, 1.0f}, 0b01, c.polarity), c.want, 1e-4f)
            << "old " << c.oldPhase << " limit " << c.limit;
    }
}

TEST(EmbInfoEmbed, PassThroughLeavesAPresentMarkAlone) {
    OneBin b(true, 7.0f, true);
    b.carrier(0, 1.0f);
    b.carrier(1, 0.2f);
    EXPECT_NEAR(b.mark(0.0f, 0.3f, {1.0f, 1.0f}, 0b10, true, true), 0.0f, 1e-6f)
        << "presence: no marking step";
    OneBin both(true, 7.0f, false);
    both.carrier(0, 1.0f);
    // Clear of C (0.2 at quality 7): at 0.2 itself the last bit of the C library's atan2 would
    // decide whether the erasing step is clamped.
    both.carrier(1, 0.25f);
    // Without pass-through the erasing step (away from 0.25) and then the
    // marking step (towards 1.0) both apply.
    const float after = both.mark(0.0f, 0.3f, {1.0f, 1.0f}, 0b11, true, true);
    EXPECT_NEAR(after, 0.0f, 1e-5f) << "-0.3 by erasing, +0.3 by marking";
}

TEST(EmbInfoEmbed, OutOfRangeOffsetsMarkNothing) {
    OneBin b(false);
    b.carrier(0, 1.0f);
    b.spectrum[4] = std::polar(2.0f, 0.5f);
    b.limits[4] = 0.3f;
    std::vector<float> gains{1.0f};
    b.info.embed({true}, gains, 7.0f, {{1000, -1}}, 0b1, b.spectrum.data(), b.limits, false, 0, 0);
    EXPECT_NEAR(std::arg(b.spectrum[4]), 0.5f, 1e-6f);
}

}  // namespace
