#pragma once

#include "dsp/band_params.h"
#include "dsp/payload.h"
#include "frontend/int128.h"

#include <cstdint>
#include <memory>
#include <vector>

class AWM_AlarmManager;
class PayloadEventManager;

// One sync symbol of a payload layout: the symbol value ("bits") and its
// cyclic shift ("value").
struct SyncPair {
    std::int32_t bits = 0;
    std::int32_t value = 0;
    bool operator==(const SyncPair&) const = default;
};

// One payload layout of a layer: its sync symbols and the bits of each part.
struct PayloadLayout {
    std::vector<SyncPair> syncPairs;
    std::vector<std::int32_t> values;  // empty in every layout the set-up builds
    std::int32_t identifierBits = 0;
    std::int32_t timecodeBits = 0;
    std::int32_t extraBits = 0;
    std::int32_t layerType = 0;
    // Owned encoder stages; null in every layout the set-up builds.
    std::unique_ptr<AudioWM::StackedECEnc> encoder1;
    std::unique_ptr<AudioWM::StackedECEnc> encoder2;
    std::unique_ptr<AudioWM::StackedECEnc> encoder3;
};

// Payload geometry of a layer.
struct ConfigParamsBase {
    std::int32_t bitsPerSymbolValue = 2;
    std::int32_t subBlockLength = 0;  // set-up: samples
    std::int32_t bitMultiplier = 1;
    std::int32_t totalPayloadBits = 14;  // identifier + time code + extra bits
    std::int32_t parityCount = 1;
    std::int32_t syncSymbolsPerPacket = 3;
    std::int32_t identifierBits = 14;
    bool splitPackets = false;  // long packets: identifier; short packets: the rest
    std::vector<PayloadLayout> payloadLayouts;
    std::int32_t reservedCount = 0;
    std::int32_t extraBits = 0;
    std::int32_t symbolSizeField = 0;   // set-up: 16
    std::int32_t symbolValueCount = 0;  // set-up: values with a carrier of their own
};

// The complete configuration of the one watermark layer a worker embeds.
// A member of the worker, never copied; the sinks are borrowed from the
// engine. The engine fills it through the worker's setters and one of the
// layer set-ups, which derive the packet geometry and check the whole record
// (0 consistent, -1 not; they report nothing themselves).
struct ConfigParamsLayer {
    ConfigParamsBase base;
    BandParams band;

    AWM_AlarmManager* statusSink = nullptr;
    PayloadEventManager* payloadEventSink = nullptr;
    std::int32_t channelCount = 1;
    std::int16_t bitsPerSample = 16;
    std::int32_t reserved1 = 0;
    float sampleRate = 48000.0f;  // Hz
    std::int32_t watermarkKey = 0;
    Int128 identifier{-1};
    std::int64_t timecodeStart = 0;
    // Number of time-code values before the counter wraps; below 1 = the
    // full range of the time-code bits.
    std::int64_t timecodeLimit = -1;
    std::int32_t resyncOff = 0;  // 1 = plain counter, not the clock
    std::int32_t ringDepth = 2;  // core blocks the rings hold at least
    bool payloadEvents = true;
    bool noDither = true;
    float quality = 9.0f;  // requested; 5 to 12
    float levelA = 0.0f;   // set-up: -1, or from the quality profile
    float levelB = 0.0f;   // set-up: -1, or from the quality profile
    bool bypass = false;
    bool timelineResyncRequest = false;
    std::int32_t detectionMode = 2;  // 0 none, 2 detector, 5 detector and pass-through
    bool debugOutput = false;
    std::uint8_t reservedFlag = 1;
    float peakDetectionLevel = 1.0f;
    double cycleDuration = 0.0;         // set-up: seconds
    std::int64_t cycleLength = 0;       // set-up: samples, layer count x packet length
    std::int64_t packetLength = 0;      // set-up: samples
    std::int64_t timelinePosition = 0;  // samples
    std::int32_t reserved2 = 0;
    std::int32_t cyclicBits = 0;      // set-up: log2(block / sub-block); 0 for single rate
    std::int32_t qualityProfile = 0;  // 0 none, 2 to 5 (single rate only)

    // Single-rate layer: 16-bit identifier, 20-bit time code.
    std::int32_t SetupLayer10(float rate, std::int32_t profile, float low, float high);
    // Dual-rate layer of layer type 6, 7 or 8, block length 16384.
    std::int32_t SetupLayer13(std::int32_t layerType, float rate, float low, float high);
    // Dual-rate layer of layer type 23 with 4 time-code layers, block length 32768.
    std::int32_t SetupLayer18(float rate, float low, float high);
    // Band-dependent quality adjustment, then the rate's consistency check.
    std::int32_t AdjustQuality();

    // Why the last check returned -1 (empty text after a consistent check).
    const char* CheckFailure() const { return checkFailure_; }

  private:
    std::int32_t SetupLayer(std::int32_t layerType, float rate, std::int32_t model, float targetQuality,
                            std::int32_t detection, float low, float high, std::int32_t layers,
                            std::int32_t blockLength, std::int32_t shift, bool split);
    std::int32_t CompleteSingleRate();
    std::int32_t CompleteDualRate();
    const char* QualityProblem() const;
    void ApplyDetectionMode();
    std::int32_t Fail(const char* why);

    const char* checkFailure_ = "";
};
