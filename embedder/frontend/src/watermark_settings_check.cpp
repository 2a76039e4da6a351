// The loader's check of the watermark settings against what the engine and its worker accept, so
// that a file the engine would refuse late, or with internal texts, is refused when it is read.

#include <string>

#include "engine_impl.h"
#include "frontend/embedder_config.h"
#include "frontend/message_texts.h"

namespace TresilMedia {

namespace {

// The layer configurations this embedder can start, with the highest band edge their worker
// layer takes (10 is single-rate, 18 dual-rate). 13 needs an identifier type, which this embedder
// never passes.
struct LayerLimits {
    int32_t layerConfiguration;
    int32_t bandLimit;  // Hz
};
constexpr LayerLimits kLayers[] = {{10, 6000}, {18, 12000}};

const LayerLimits* LimitsOf(int32_t layerConfiguration) {
    for (const LayerLimits& layer : kLayers)
        if (layer.layerConfiguration == layerConfiguration) return &layer;
    return nullptr;
}

std::string Member(const char* name) {
    return std::string("\"watermark.") + name + "\"";
}

// "is not set" for the not-set value a member has when the file leaves it out.
std::string Refusal(const char* name, bool notSet, const std::string& allowed) {
    return Member(name) + (notSet ? " is not set: it must be " : " must be ") + allowed;
}

// The analysis bin of a band edge as the core rounds it: 1024-point frames at the front end's
// 48000 Hz.
int32_t BinOf(float frequency) {
    return int32_t(frequency / 48000.0f * 1024.0f + 0.5f);
}

std::string CheckBand(const WatermarkSettings& s, const LayerLimits& layer) {
    const std::string range = "-1 (the layer configuration's default) or a frequency from 0 to " +
                              std::to_string(layer.bandLimit) + " Hz";
    for (const auto& [name, value] : {std::pair{"bandLow", s.bandLow}, std::pair{"bandHigh", s.bandHigh}})
        if (value != -1 && (value < 0 || value > layer.bandLimit)) return Refusal(name, false, range);
    float low = 0.0f;
    float high = 0.0f;
    tresilmedia::DefaultBand(layer.layerConfiguration, low, high);
    if (s.bandLow != -1) low = float(s.bandLow);
    if (s.bandHigh != -1) high = float(s.bandHigh);
    const std::string band = " (the band would be " + std::to_string(int32_t(low)) + " to " +
                             std::to_string(int32_t(high)) + " Hz)";
    if (!(low < high)) return Member("bandLow") + " must be below " + Member("bandHigh") + band;
    // A band whose edges round to the same bin leaves the core no carrier to build.
    if (BinOf(low) >= BinOf(high))
        return Member("bandLow") + " and " + Member("bandHigh") +
               " must be at least one analysis bin (46.875 Hz) apart" + band;
    return {};
}

}  // namespace

std::string CheckWatermarkSettings(const WatermarkSettings& s) {
    const LayerLimits* layer = LimitsOf(s.layerConfiguration);
    if (layer == nullptr) {
        if (s.layerConfiguration == 13)
            return Refusal("layerConfiguration", false,
                           std::string("10 or 18: ") + MessageText::IdentifierTypeRequired);
        return Refusal("layerConfiguration", s.layerConfiguration < 0, "10 or 18");
    }
    // The key's value is a secret: no text names it.
    if (s.watermarkKey == -1) return Refusal("watermarkKey", true, "a 32-bit integer other than -1");
    if (!(s.quality >= 5.0f && s.quality <= 12.0f))
        return Refusal("quality", s.quality == -1.0f, "a number from 5 to 12");
    if (s.modelType < 0 || s.modelType > 2) return Refusal("modelType", s.modelType == -1, "0, 1 or 2");
    // Model type 2 raises the effective quality by 1.2, which the worker keeps within 12.
    if (s.modelType == 2 && s.quality + 1.2f > 12.0f)
        return Refusal("quality", false, "a number from 5 to 10.8 with " + Member("modelType") + " 2");
    if (!(s.pilotToneStrength >= 0.0f && s.pilotToneStrength <= 1.0f))
        return Refusal("pilotToneStrength", s.pilotToneStrength == -1.0f, "a number from 0 to 1");
    return CheckBand(s, *layer);
}

}  // namespace TresilMedia
