#pragma once

#include <cstdint>
#include <string>

// Spectral-analysis settings that the carrier generation, the whitening and
// the activity analyser share. A plain value: copied and destroyed as such.
// Fields whose role nothing uses are carried under positional names with
// their fixed values.
struct AnalysisSettings {
    std::int32_t integer1 = 0;
    std::int32_t decimationStep = 1;
    float float1 = 0.99f;
    float float2 = 1.01f;
    std::int32_t integer2 = 3;
    std::int32_t integer3 = 2;
    std::int32_t transformLength = 16;
    std::uint8_t whiteningSplit = 0;
    std::uint8_t whiteningMode1 = 0;  // whitening mode = mode1 + 2 * mode2
    std::uint8_t whiteningMode2 = 0;
    std::int32_t integer4 = 0;
    std::uint8_t gain = 0;
    std::int32_t integer5 = 0;
    std::uint8_t enabled = 0;
    std::int32_t peakLimit = 0;
    double sampleRate = 48000.0;  // Hz
    std::uint8_t option1 = 0;
    float float3 = 1.0f;
    std::int32_t integer6 = 2;
    float float4 = 0.1f;
    float float5 = 0.7f;
    std::int32_t integer7 = 1;
    std::uint8_t option2 = 0;
    std::uint8_t option3 = 1;
    std::int32_t integer8 = 1;
    std::int32_t integer9 = 1;
    std::int32_t integer10 = 0;
    std::uint8_t option4 = 0;
    std::uint8_t option5 = 0;
    std::uint8_t option6 = 0;
    std::uint8_t option7 = 0;
    std::uint8_t option8 = 0;
    std::int32_t integer11 = 0;
    std::int32_t integer12 = 1;
    std::uint8_t analyserOption = 0;
    std::int32_t integer13 = 0;
    float float6 = 0.5f;
    std::uint8_t option9 = 0;
    std::string text;
    std::uint8_t option10 = 0;
    std::uint8_t option11 = 0;
    std::int64_t counter1 = 0;
    std::int64_t counter2 = 0;

    // The plain defaults.
    AnalysisSettings() = default;

    // multiLayer set: the variant for carriers shared by several layers
    // (analyser enabled over a 4096-point transform).
    explicit AnalysisSettings(bool multiLayer);

    int whiteningMode() const { return whiteningMode1 + 2 * whiteningMode2; }

    bool operator==(const AnalysisSettings&) const = default;
};
