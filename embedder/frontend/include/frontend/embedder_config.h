#pragma once
// The embedder's configuration inputs: the watermark settings of its layer and its channel table,
// read once when the embedder is created from one JSON file:
//
//   { "watermark": { "layerConfiguration": 10, "watermarkKey": 1234, "quality": 9.0,
//                    "modelType": 0, "pilotToneStrength": 0.0, "contentClassifier": true,
//                    "bandLow": -1, "bandHigh": -1, "passThroughLayer0": false },
//     "channels": [ { "name": "News", "id": 4660 }, ... ] }
//
// "channels" and the first five watermark members are required; the others keep their defaults
// when left out (the README's table gives every member's type, default and range). The watermark
// key is a secret: no message ever carries its value, and the file should be readable by the
// service account only.

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/error_codes.h"

namespace TresilMedia {

struct WatermarkSettings {
    int32_t layerConfiguration = -1;  // 10, 13 or 18; negative = not configured
    int32_t watermarkKey = -1;        // -1 = not set
    float quality = -1.0f;
    int32_t modelType = -1;
    float pilotToneStrength = -1.0f;
    bool contentClassifier = true;
    int32_t bandLow = -1;   // Hz; -1 = the layer configuration's default
    int32_t bandHigh = -1;  // Hz; -1 = the layer configuration's default
    bool passThroughLayer0 = false;
};

struct ChannelRow {
    std::string name;  // UTF-8
    int64_t identifier = 0;
};

struct EmbedderConfiguration {
    WatermarkSettings settings;
    std::vector<ChannelRow> channels;  // in the file's order
};

// Limits on what the loader reads.
inline constexpr std::size_t kMaxConfigurationBytes = 1u << 20;
inline constexpr int kMaxConfigurationDepth = 8;

struct ConfigurationResult {
    REZUVEVA_Error code = REZUVEVA_OK;
    std::string error;                  // set when code is not 0; names the file and the field
    std::vector<std::string> warnings;  // for instance a file that others can read
};

// Resolves the source: a relative source is taken from folder; a source that names a folder
// stands for the file "embedder.json" in it. The codes: 11 the file cannot be read, is too large,
// nests too deep or is not well-formed JSON in UTF-8; 40 a watermark member of the wrong type, a
// required one left out, or a value the engine refuses (CheckWatermarkSettings); 41 a channel
// table that is missing or malformed.
ConfigurationResult LoadEmbedderConfiguration(const std::string& folder, const std::string& source,
                                              EmbedderConfiguration& out);

// The same over JSON text already read; origin names it in messages.
ConfigurationResult ParseEmbedderConfiguration(const std::string& text, const std::string& origin,
                                               EmbedderConfiguration& out);

// Why this embedder's engine would refuse the settings: one line that names the member and the
// values it may hold, or empty when the engine takes them. A member at its not-set default (-1)
// is reported as not set. No text carries the key's value.
std::string CheckWatermarkSettings(const WatermarkSettings& settings);

}  // namespace TresilMedia
