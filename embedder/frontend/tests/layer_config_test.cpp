/*
 * Puts ConfigParamsLayer through its set-up calls for layers 10, 13 and 18 and compares the
 * derived packet geometry, payload layout and detection settings with fixed numbers. The usual
 * order is set-up, then direct changes to fields, then AdjustQuality, which checks the record,
 * derives the effective quality and answers 0 or -1. CheckFailure gives the reason for a refusal
 * and is printed when a step fails unexpectedly. Cases build their own records, so no state passes
 * from one to the next.
 */
#include "frontend/layer_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Brace lists fill these fields by position, so reordering them would silently shift the expected
// values: {0, 1, 4, 16, 36, ...} means cyclicBits 0, rateFlag 1, parity 4, identifierBits 16 and
// totalBits 36.
struct Geometry {
    std::int32_t cyclicBits, rateFlag, parity, identifierBits, totalBits, syncSymbols, symbolValues;
    std::int64_t packetLength, cycleLength;
};

// The checks are non-fatal, so one run reports every field that differs, not just the first.
void expectGeometry(const ConfigParamsLayer& c, const Geometry& g) {
    EXPECT_EQ(c.cyclicBits, g.cyclicBits);
    EXPECT_EQ(c.band.rateFlag, g.rateFlag);
    EXPECT_EQ(c.base.parityCount, g.parity);
    EXPECT_EQ(c.base.identifierBits, g.identifierBits);
    EXPECT_EQ(c.base.totalPayloadBits, g.totalBits);
    EXPECT_EQ(c.base.syncSymbolsPerPacket, g.syncSymbols);
    EXPECT_EQ(c.base.symbolValueCount, g.symbolValues);
    EXPECT_EQ(c.packetLength, g.packetLength);
    EXPECT_EQ(c.cycleLength, g.cycleLength);
}

}  // namespace

TEST(ConfigParamsLayer, ConstructionDefaults) {
    const ConfigParamsLayer c;
    EXPECT_EQ(c.base.bitsPerSymbolValue, 2);
    // A new record claims 14 payload bits although it has no layout yet; set-up replaces both.
    EXPECT_EQ(c.base.totalPayloadBits, 14);
    EXPECT_TRUE(c.base.payloadLayouts.empty());
    EXPECT_FLOAT_EQ(c.band.secondQuality, -1.0f);
    EXPECT_FLOAT_EQ(c.band.bandLow, 300.0f);
    EXPECT_FLOAT_EQ(c.band.bandHigh, 10000.0f);
    EXPECT_EQ(c.band.blockLength, 16384);
    EXPECT_EQ(c.band.detectionWindow, 0);
    EXPECT_TRUE(c.band.eraseExclusive);
    EXPECT_EQ(c.identifier, Int128(-1));
    EXPECT_EQ(c.timecodeLimit, -1);
    EXPECT_FLOAT_EQ(c.quality, 9.0f);
    EXPECT_EQ(c.detectionMode, 2);
    EXPECT_TRUE(c.noDither);
    EXPECT_TRUE(c.payloadEvents);
}

TEST(ConfigParamsLayer, Layer10) {
    ConfigParamsLayer c;
    ASSERT_EQ(c.SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0) << c.CheckFailure();
    // The 36 payload bits are the layout's 16 identifier bits plus 20 time-code bits. One packet
    // fills the whole cycle, and 393216 samples at 48000 Hz last 8.192 seconds.
    expectGeometry(c, {0, 1, 4, 16, 36, 1, 17, 393216, 393216});
    EXPECT_DOUBLE_EQ(c.cycleDuration, 8.192);
    EXPECT_EQ(c.base.subBlockLength, 32768);
    ASSERT_EQ(c.base.payloadLayouts.size(), 1u);
    const PayloadLayout& l = c.base.payloadLayouts[0];
    EXPECT_EQ(l.layerType, 5);
    EXPECT_EQ(l.identifierBits, 16);
    EXPECT_EQ(l.timecodeBits, 20);
    EXPECT_EQ(l.syncPairs, (std::vector<SyncPair>{{16, 0}}));
    EXPECT_EQ(c.band.detectionWindow, 4096);
    EXPECT_EQ(c.band.detectionHop, 2048);
    EXPECT_EQ(c.band.pilotType, 2);
    EXPECT_TRUE(c.band.contentClassifier);

    // The expected value below starts from quality 7, so set-up has already replaced the
    // constructed default of 9.
    ASSERT_EQ(c.AdjustQuality(), 0) << c.CheckFailure();
    // Band 3046 Hz wide: r = 5000 / 3046, adjustment 4.839499 r - 2.0262 r^2 - 3.133436.
    EXPECT_NEAR(c.band.effectiveQuality, 7.0f - 0.64924f, 1e-3);
    EXPECT_FLOAT_EQ(c.band.secondQuality, -1.0f);
    EXPECT_FALSE(c.band.passThrough);

    // The upper edge of 6500 Hz is too high for the single-rate layer; RecordChecks shows that
    // 6000 Hz is still accepted.
    ConfigParamsLayer wide;
    EXPECT_EQ(wide.SetupLayer10(48000.0f, 0, 1969.0f, 6500.0f), -1);
    EXPECT_EQ(wide.packetLength, 393216);  // geometry is derived even when refused
}

TEST(ConfigParamsLayer, Layer13PerLayerType) {
    struct Case {
        std::int32_t type;
        Geometry g;
        std::vector<SyncPair> sync;
    };
    // Packets grow with the payload: 32 bits take 6 blocks of 16384 samples, 48 bits take 9 and 96
    // bits take 14. Type 8 reaches 48 bits by adding 16 to its 32 identifier bits.
    const Case cases[] = {
        {6, {4, 2, 8, 32, 32, 2, 18, 98304, 98304}, {{17, 0}}},
        {7, {4, 2, 8, 96, 96, 2, 18, 14 * 16384, 14 * 16384}, {{18, 0}}},
        {8, {4, 2, 8, 32, 48, 2, 18, 9 * 16384, 9 * 16384}, {{17, 8192}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        ConfigParamsLayer c;
        ASSERT_EQ(c.SetupLayer13(k.type, 48000.0f, 1000.0f, 8000.0f), 0) << c.CheckFailure();
        expectGeometry(c, k.g);
        EXPECT_EQ(c.base.subBlockLength, 1024);
        EXPECT_EQ(c.band.blockLength, 16384);
        EXPECT_EQ(c.band.modelType, 2);
        ASSERT_EQ(c.base.payloadLayouts.size(), 1u);
        EXPECT_EQ(c.base.payloadLayouts[0].syncPairs, k.sync);
        EXPECT_EQ(c.AdjustQuality(), 0) << c.CheckFailure();
    }
}

TEST(ConfigParamsLayer, Layer18) {
    ConfigParamsLayer c;
    // The constructed value is true, so it is cleared first; otherwise the later check could not
    // show that SetupLayer18 sets it.
    c.band.eraseExclusive = false;
    ASSERT_EQ(c.SetupLayer18(48000.0f, 1000.0f, 8000.0f), 0) << c.CheckFailure();
    // The 63 bits are 32 for the identifier, 21 for the time code and 10 extra bits. The cycle
    // holds four packets, one for each of the four layers: 4 * 327680 = 1310720.
    expectGeometry(c, {5, 2, 9, 32, 63, 1, 17, 327680, 1310720});
    EXPECT_EQ(c.base.extraBits, 10);
    EXPECT_EQ(c.band.layerCount, 4);
    EXPECT_TRUE(c.band.eraseExclusive);
    EXPECT_EQ(c.base.payloadLayouts.at(0).layerType, 23);
    EXPECT_EQ(c.base.payloadLayouts.at(0).syncPairs, (std::vector<SyncPair>{{17, 0}}));
    EXPECT_EQ(c.band.detectionWindow, 4096);
    EXPECT_EQ(c.band.detectionHop, 2048);
    EXPECT_FALSE(c.band.passThrough);
    // Set-up leaves passThrough off and AdjustQuality turns it on, so the flag is not final until
    // both have run.
    ASSERT_EQ(c.AdjustQuality(), 0) << c.CheckFailure();
    EXPECT_TRUE(c.band.passThrough);
}

TEST(ConfigParamsLayer, SyncPairsOfDualRateLayouts) {
    // Types 9 to 21 are refused by the dual-rate completion, but their layout
    // entry is built first.
    struct Case {
        std::int32_t type;
        SyncPair sync;
    };
    // From 8 to 21, an even type and the odd one after it share the second value and differ in the
    // first: 10 gives {17, 4096} and 11 gives {18, 4096}. The second value does not rise steadily
    // with the type, going from 8192 to 4096 and then 12288.
    const Case cases[] = {
        {8, {17, 8192}},   {9, {18, 8192}},   {10, {17, 4096}},  {11, {18, 4096}},  {12, {17, 12288}},
        {13, {18, 12288}}, {14, {17, 2048}},  {15, {18, 2048}},  {16, {17, 6144}},  {17, {18, 6144}},
        {18, {17, 10240}}, {19, {18, 10240}}, {20, {17, 14336}}, {21, {18, 14336}}, {22, {17, 0}},
        {5, {16, 0}},      {24, {17, 0}},
    };
    for (const Case& k : cases) {
        ConfigParamsLayer c;
        // The result is ignored because the table mixes accepted and refused types; only the
        // layout entry matters here.
        c.SetupLayer13(k.type, 48000.0f, 1000.0f, 8000.0f);
        // Fatal on purpose, since the next line indexes the first entry.
        ASSERT_EQ(c.base.payloadLayouts.size(), 1u);
        EXPECT_EQ(c.base.payloadLayouts[0].syncPairs, (std::vector<SyncPair>{k.sync})) << k.type;
    }
}

TEST(ConfigParamsLayer, DualRateRefusesLayoutsWithoutDualRateForm) {
    ConfigParamsLayer c;
    EXPECT_EQ(c.SetupLayer13(10, 48000.0f, 1000.0f, 8000.0f), -1);
    EXPECT_EQ(c.band.detectionWindow, 0);  // left unchanged
    EXPECT_EQ(c.band.detectionHop, 0);

    // Unknown type 22: a layout without bits, so no payload.
    ConfigParamsLayer unknown;
    EXPECT_EQ(unknown.SetupLayer13(22, 48000.0f, 1000.0f, 8000.0f), -1);
    // The constructed total is 14, so 0 proves that it was overwritten before the refusal.
    EXPECT_EQ(unknown.base.totalPayloadBits, 0);
}

TEST(ConfigParamsLayer, DetectionModeSetsWindow) {
    struct Case {
        std::int32_t mode;
        std::int32_t window, hop;
        bool passThrough;
    };
    // Mode 0 switches the window off, while 2, 3 and 5 share a window of 4096 with a hop of half
    // that. On this layer only mode 5 among them also sets passThrough.
    const Case cases[] = {
        {0, 0, 0, false}, {2, 4096, 2048, false}, {5, 4096, 2048, true}, {3, 4096, 2048, false}};
    for (const Case& k : cases) {
        ConfigParamsLayer c;
        ASSERT_EQ(c.SetupLayer13(6, 48000.0f, 1000.0f, 8000.0f), 0);
        // Changed after set-up, so AdjustQuality has to derive the window from the mode in force
        // when it is called.
        c.detectionMode = k.mode;
        EXPECT_EQ(c.AdjustQuality(), 0) << k.mode;
        EXPECT_EQ(c.band.detectionWindow, k.window) << k.mode;
        EXPECT_EQ(c.band.detectionHop, k.hop) << k.mode;
        EXPECT_EQ(c.band.passThrough, k.passThrough) << k.mode;
    }
}

TEST(ConfigParamsLayer, RecordChecks) {
    enum Layer { L10, L13, L18 };
    struct Case {
        const char* what;
        Layer layer;
        // A plain function pointer is enough because the lambdas capture nothing; each change
        // touches only the record it is given.
        void (*change)(ConfigParamsLayer&);
        std::int32_t result;
    };
    // Limits are inclusive at the top: quality 12 passes and 12.5 does not, and a dual-rate band
    // may end at 12000 Hz but not at 12001. With model type 2 the sum counts, so 10.8 + 1.2 = 12
    // passes while 11 + 1.2 = 12.2 is refused.
    const Case cases[] = {
        {"quality 4.5", L10, [](ConfigParamsLayer& c) { c.quality = 4.5f; }, -1},
        {"quality 4.5", L13, [](ConfigParamsLayer& c) { c.quality = 4.5f; }, -1},
        {"quality 4.5", L18, [](ConfigParamsLayer& c) { c.quality = 4.5f; }, -1},
        {"quality 12", L18, [](ConfigParamsLayer& c) { c.quality = 12.0f; }, 0},
        {"quality 12.5", L10, [](ConfigParamsLayer& c) { c.quality = 12.5f; }, -1},
        {"pilot 1.5", L10, [](ConfigParamsLayer& c) { c.band.pilotStrength = 1.5f; }, -1},
        {"pilot -0.1", L18, [](ConfigParamsLayer& c) { c.band.pilotStrength = -0.1f; }, -1},
        {"band reversed", L18, [](ConfigParamsLayer& c) { c.band.bandLow = 9000.0f; }, -1},
        {"band below 0", L13, [](ConfigParamsLayer& c) { c.band.bandLow = -1.0f; }, -1},
        {"dual band 12000", L13, [](ConfigParamsLayer& c) { c.band.bandHigh = 12000.0f; }, 0},
        {"dual band 12001", L13, [](ConfigParamsLayer& c) { c.band.bandHigh = 12001.0f; }, -1},
        {"single band 6000", L10, [](ConfigParamsLayer& c) { c.band.bandHigh = 6000.0f; }, 0},
        {"level a 4", L13,
         [](ConfigParamsLayer& c) {
             c.levelA = 4.0f;
             c.levelB = 2.0f;
         },
         -1},
        // Model type 2 adds 1.2: the effective quality would pass 12.
        {"model 2 quality 11", L13, [](ConfigParamsLayer& c) { c.quality = 11.0f; }, -1},
        {"model 2 quality 10.8", L13, [](ConfigParamsLayer& c) { c.quality = 10.8f; }, 0},
        {"model 2 quality 11 on layer 10", L10,
         [](ConfigParamsLayer& c) {
             // Set-up for layer 10 takes no model type, so it is set by hand. The refusal is
             // expected even though this band also lowers the quality by about 0.65.
             c.band.modelType = 2;
             c.quality = 11.0f;
         },
         -1},
        {"model 1 quality 11", L18, [](ConfigParamsLayer& c) { c.quality = 11.0f; }, 0},
    };
    for (const Case& k : cases) {
        ConfigParamsLayer c;
        std::int32_t setup = 0;
        switch (k.layer) {
            case L10:
                setup = c.SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f);
                break;
            case L13:
                setup = c.SetupLayer13(6, 48000.0f, 1000.0f, 8000.0f);
                break;
            case L18:
                setup = c.SetupLayer18(48000.0f, 1000.0f, 8000.0f);
                break;
        }
        // The untouched record must be accepted, or a later refusal could not be put down to the
        // changed field.
        ASSERT_EQ(setup, 0) << k.what;
        k.change(c);
        EXPECT_EQ(c.AdjustQuality(), k.result) << k.what;
        // The failure text must be empty exactly when the record was accepted, and it is read
        // after AdjustQuality has run.
        EXPECT_EQ(std::string(c.CheckFailure()).empty(), k.result == 0) << k.what << ": " << c.CheckFailure();
        if (k.result == 0) {
            // Rounding in a sum such as 10.8 + 1.2 must not carry an accepted record past 12.
            EXPECT_LE(c.band.effectiveQuality, 12.0f) << k.what;
        }
    }
}

TEST(ConfigParamsLayer, RefusedModelTwoQualityIsExplained) {
    ConfigParamsLayer c;
    ASSERT_EQ(c.SetupLayer13(6, 48000.0f, 1000.0f, 8000.0f), 0);
    // By itself 11.5 is under the limit; only the model's 1.2 takes it to 12.7, so the text has to
    // name the model type.
    c.quality = 11.5f;
    EXPECT_EQ(c.AdjustQuality(), -1);
    EXPECT_NE(std::string(c.CheckFailure()).find("model type 2"), std::string::npos) << c.CheckFailure();
}

TEST(ConfigParamsLayer, QualityProfileMovesLevelsOfSingleRateOnly) {
    struct Case {
        std::int32_t profile;
        float a, b;
    };
    // From profile 1 to 5 each step lowers a by 0.25 and raises b by 0.25: profile 3 gives 7.0 -
    // 0.5 = 6.5 and 3.45 + 0.5 = 3.95. Profile 6 gets the values of profile 1.
    for (const Case& k : {Case{1, 7.0f, 3.45f}, Case{2, 6.75f, 3.7f}, Case{3, 6.5f, 3.95f},
                          Case{4, 6.25f, 4.2f}, Case{5, 6.0f, 4.45f}, Case{6, 7.0f, 3.45f}}) {
        ConfigParamsLayer c;
        EXPECT_EQ(c.SetupLayer10(48000.0f, k.profile, 1969.0f, 5015.0f), 0) << k.profile;
        EXPECT_FLOAT_EQ(c.levelA, k.a) << k.profile;
        EXPECT_FLOAT_EQ(c.levelB, k.b) << k.profile;
    }
    ConfigParamsLayer none;
    EXPECT_EQ(none.SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
    EXPECT_FLOAT_EQ(none.levelA, -1.0f);

    ConfigParamsLayer dual;
    // SetupLayer18 has no profile argument, so the field is set directly; levels still at -1 show
    // that this set-up does not apply it.
    dual.qualityProfile = 3;
    EXPECT_EQ(dual.SetupLayer18(48000.0f, 1000.0f, 8000.0f), 0);
    EXPECT_FLOAT_EQ(dual.levelA, -1.0f);
    EXPECT_FLOAT_EQ(dual.levelB, -1.0f);
}

TEST(ConfigParamsLayer, AdjustQualityByBand) {
    struct Case {
        const char* what;
        bool dual;
        float low, high, quality;
        std::int32_t profile;
        // The second quality takes the level on the far side of the effective one: 4.35076 lies
        // below a = 5.35076, so b = 9.80076 is used; 10.35076 lies above b, so a is used. Between
        // the levels, or without a profile, it stays -1.
        float effective, second;
    };
    // Single rate 1969..5015 Hz: adjustment -0.64924; with profile 5 the levels
    // become a = 6.0 - 0.64924 and b = a + 4.45.
    const Case cases[] = {
        {"single narrow", false, 1969.0f, 5015.0f, 7.0f, 0, 6.35076f, -1.0f},
        {"single wide", false, 500.0f, 6000.0f, 7.0f, 0, 7.0f, -1.0f},  // r <= 1: no adjustment
        {"single below levels", false, 1969.0f, 5015.0f, 5.0f, 5, 4.35076f, 9.80076f},
        {"single above levels", false, 1969.0f, 5015.0f, 11.0f, 5, 10.35076f, 5.35076f},
        {"single between levels", false, 1969.0f, 5015.0f, 7.0f, 5, 6.35076f, -1.0f},
        {"dual wide", true, 1000.0f, 8000.0f, 6.0f, 0, 7.2f, -1.0f},  // y > 0: only the model's 1.2
        {"dual narrow", true, 1000.0f, 4000.0f, 6.0f, 0, 6.0f - 0.952f + 1.2f, -1.0f},
        {"dual very narrow", true, 1000.0f, 1100.0f, 6.0f, 0, 1.2f, -1.0f},  // clamped to -quality
    };
    // In the very narrow dual case the band adjustment is clamped to -6 before the model's 1.2 is
    // added, so the result is 1.2 and not 0.
    for (const Case& k : cases) {
        ConfigParamsLayer c;
        if (k.dual) {
            c.SetupLayer13(6, 48000.0f, k.low, k.high);
        } else {
            c.SetupLayer10(48000.0f, k.profile, k.low, k.high);
        }
        // Set after set-up, which stores a quality of its own and would overwrite an earlier
        // value.
        c.quality = k.quality;
        c.AdjustQuality();
        EXPECT_NEAR(c.band.effectiveQuality, k.effective, 1e-3) << k.what;
        EXPECT_NEAR(c.band.secondQuality, k.second, 1e-3) << k.what;
    }
}
