/*
 * Pins the default values of the analysis settings, the variant built with a true flag, and the
 * way two whitening flags form one mode. Whole-object equality complements the single-field
 * checks, so an unexpected difference in a compared field shows up even when no line names it.
 */
#include "dsp/analysis_settings.h"

#include <gtest/gtest.h>

TEST(AnalysisSettings, PlainDefaults) {
    const AnalysisSettings s;
    EXPECT_EQ(s.decimationStep, 1);
    EXPECT_EQ(s.transformLength, 16);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.peakLimit, 0);
    EXPECT_EQ(s.gain, 0);
    EXPECT_EQ(s.analyserOption, 0);
    EXPECT_DOUBLE_EQ(s.sampleRate, 48000.0);
    EXPECT_EQ(s.whiteningMode(), 0);
    EXPECT_FLOAT_EQ(s.float1, 0.99f);
    EXPECT_FLOAT_EQ(s.float2, 1.01f);
    EXPECT_FLOAT_EQ(s.float6, 0.5f);
    EXPECT_EQ(s.option3, 1);
    EXPECT_EQ(s.integer12, 1);
    EXPECT_TRUE(s.text.empty());
}

// Passing false must be the same as passing nothing.
TEST(AnalysisSettings, FlagClearEqualsPlainDefaults) {
    EXPECT_EQ(AnalysisSettings(false), AnalysisSettings());
}

TEST(AnalysisSettings, MultiLayerVariantChangesOnlyAnalyserFields) {
    AnalysisSettings multi(true);
    EXPECT_EQ(multi.enabled, 1);
    EXPECT_EQ(multi.peakLimit, 15);
    EXPECT_EQ(multi.transformLength, 4096);
    EXPECT_EQ(multi.decimationStep, 1);
    EXPECT_EQ(multi.whiteningMode(), 0);
    // Undo the three changes: everything else must be the plain defaults.
    multi.enabled = 0;
    multi.peakLimit = 0;
    multi.transformLength = 16;
    EXPECT_EQ(multi, AnalysisSettings());
}

TEST(AnalysisSettings, WhiteningModeCombinesBothFlags) {
    struct Case {
        std::uint8_t first, second;
        int mode;
    };
    // The first flag contributes 1 and the second 2, so both together give 3. All four
    // combinations are covered.
    for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 1, 2}, Case{1, 1, 3}}) {
        AnalysisSettings s;
        s.whiteningMode1 = c.first;
        s.whiteningMode2 = c.second;
        EXPECT_EQ(s.whiteningMode(), c.mode) << int(c.first) << "," << int(c.second);
    }
}
