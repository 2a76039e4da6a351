/*
 * Builds on the default settings and, only for multi-layer use, overwrites nine fields with a
 * fixed preset.
 */
#include "dsp/analysis_settings.h"

AnalysisSettings::AnalysisSettings(bool multiLayer) : AnalysisSettings() {
    if (!multiLayer) return;
    enabled = 1;
    peakLimit = 15;
    decimationStep = 1;
    transformLength = 4096;
    whiteningSplit = 0;
    whiteningMode1 = 0;
    whiteningMode2 = 0;
    gain = 0;
    option6 = 0;
}
