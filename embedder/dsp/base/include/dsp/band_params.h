#pragma once

#include <cstdint>

// The band part of one watermark layer's configuration: everything the
// signal-processing core reads when it is created. The front end fills and
// checks it (layer set-up); the core only reads it and never keeps a pointer
// past its own creation. Field order is the record's layout; defaults are
// those of construction (fields marked "set-up" are written by a layer set-up
// before anything reads them).
struct BandParams {
    float effectiveQuality = 0.0f;     // set-up: requested quality after the band adjustment
    float secondQuality = -1.0f;       // second quality level; -1 = none
    float bandLow = 300.0f;            // Hz, lower edge of the marked band
    float bandHigh = 10000.0f;         // Hz, upper edge of the marked band
    std::uint8_t holeFilling = 0;      // quality model fills spectral holes
    std::int32_t blockLength = 16384;  // samples per symbol block (carrier length)
    std::int32_t modelType = 0;        // psycho-acoustic model type
    bool contentClassifier = false;    // content classifier's gain on
    std::int32_t pilotType = 0;        // 0 none, 1 to 4
    float pilotStrength = 0.0f;        // 0 to 1
    std::uint8_t keyRule = 0;          // handed to the key-to-seed rule
    std::int32_t rateFlag = 0;         // 1 single rate, 2 dual rate
    std::int32_t detectionWindow = 0;  // samples; below 1 = no detector
    std::int32_t detectionHop = 0;     // samples
    std::int32_t bandCount = 1;
    bool passThrough = false;     // detection mode 5
    std::int32_t layerCount = 1;  // time-code layers sharing the carrier
    bool eraseExclusive = true;   // read by the symbol embedding
};
