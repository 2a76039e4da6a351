/*
 * Turns a layer's fixed settings into a complete, checked parameter set for the watermark
 * embedder. A setup call writes its layer's constants into the shared band and base members, then
 * ends in the single-rate or dual-rate completion, which derives parity, packet length and cycle
 * and checks the ranges. The result is 0, or -1 with the reason kept by Fail. AdjustQuality needs
 * an object that is already set up: it derives the effective quality from the bandwidth and then
 * runs the same completion again.
 */
#include "frontend/layer_config.h"

#include "frontend/payload_checks.h"

#include <cmath>

namespace {

// Sync symbol of a dual-rate layout: the sync value and its cyclic shift.
SyncPair syncPairForType(std::int32_t t) {
    if (t == 5) return {16, 0};
    if (t == 6 || (t >= 23 && t <= 26)) return {17, 0};
    if (t == 7) return {18, 0};
    // From type 8 up, k grows by one every two types and selects the shift, while even and odd
    // types take symbols 17 and 18. Type 12 gives k = 3 and so {17, 12288}; type 15 gives k = 4
    // and {18, 2048}. Above k = 7 the shift stays 0.
    const std::int32_t k = (t - 6) / 2;
    std::int32_t value = 0;
    if (k <= 1)
        value = 8192;
    else if (k <= 3)
        value = k * 8192 - 12288;
    else if (k <= 7)
        value = k * 4096 - 14336;
    return {17 + (t - 6) % 2, value};
}

PayloadLayout layoutForType(std::int32_t t) {
    PayloadLayout layout;
    // PayloadBitsForType writes the identifier bits even for a type it refuses, so they are
    // cleared here; type 22 would otherwise keep 32. The layer type and sync pair are filled in
    // either way.
    if (!PayloadBitsForType(t, layout.identifierBits, layout.timecodeBits, layout.extraBits)) {
        layout.identifierBits = layout.timecodeBits = layout.extraBits = 0;
    }
    layout.layerType = t;
    layout.syncPairs.push_back(syncPairForType(t));
    return layout;
}

// Call this only once packetLength is final. Layer 18 at 48000 Hz has 4 layers of 327680 samples,
// so the cycle is 1310720 samples or about 27.3 s.
void setCycle(ConfigParamsLayer& c) {
    c.cycleLength = static_cast<std::int64_t>(c.band.layerCount) * c.packetLength;
    c.cycleDuration = static_cast<double>(c.cycleLength) / static_cast<double>(c.sampleRate);
}

}  // namespace

std::int32_t ConfigParamsLayer::Fail(const char* why) {
    checkFailure_ = why;
    return -1;
}

std::int32_t ConfigParamsLayer::SetupLayer10(float rate, std::int32_t profile, float low, float high) {
    band.bandLow = low;
    band.bandHigh = high;
    sampleRate = rate;
    band.keyRule = 0;
    base.bitsPerSymbolValue = 4;
    band.blockLength = 32768;
    base.subBlockLength = 32768;
    base.identifierBits = 16;
    base.bitMultiplier = 1;
    base.totalPayloadBits = 36;
    band.modelType = 1;
    timelineResyncRequest = false;
    base.splitPackets = true;
    base.syncSymbolsPerPacket = 1;
    base.symbolSizeField = 16;
    base.symbolValueCount = 17;
    band.pilotStrength = 0.25f;
    quality = 7.0f;
    band.contentClassifier = true;
    band.pilotType = 2;
    band.holeFilling = 0;
    band.bandCount = 1;
    peakDetectionLevel = 1.0f;
    detectionMode = 2;
    levelA = -1.0f;
    levelB = -1.0f;
    qualityProfile = profile;
    band.layerCount = 1;
    return CompleteSingleRate();
}

std::int32_t ConfigParamsLayer::SetupLayer13(std::int32_t layerType, float rate, float low, float high) {
    return SetupLayer(layerType, rate, 2, 6.0f, 2, low, high, 1, 16384, 4, true);
}

std::int32_t ConfigParamsLayer::SetupLayer18(float rate, float low, float high) {
    // SetupLayer does not write this flag, so the value set here survives the call.
    band.eraseExclusive = true;
    return SetupLayer(23, rate, 1, 7.5f, 5, low, high, 4, 32768, 5, true);
}

std::int32_t ConfigParamsLayer::SetupLayer(std::int32_t layerType, float rate, std::int32_t model,
                                           float targetQuality, std::int32_t detection, float low, float high,
                                           std::int32_t layers, std::int32_t blockLength, std::int32_t shift,
                                           bool split) {
    band.keyRule = 0;
    PayloadLayout layout = layoutForType(layerType);
    base.bitsPerSymbolValue = 4;
    band.blockLength = blockLength;
    // The shift fixes the block ratio: 32768 >> 5 gives sub-blocks of 1024, from which
    // CompleteDualRate gets 5 cyclic bits.
    base.subBlockLength = blockLength >> shift;
    base.identifierBits = layout.identifierBits;
    base.extraBits = layout.extraBits;
    base.bitMultiplier = 1;
    base.totalPayloadBits = layout.identifierBits + layout.timecodeBits + layout.extraBits;
    base.payloadLayouts.clear();
    base.payloadLayouts.push_back(std::move(layout));
    sampleRate = rate;
    band.modelType = model;
    timelineResyncRequest = false;
    base.splitPackets = split;
    band.layerCount = layers;
    base.symbolSizeField = 16;
    const bool sixToTwentyOne = layerType >= 6 && layerType <= 21;
    base.syncSymbolsPerPacket = sixToTwentyOne ? 2 : 1;
    base.symbolValueCount = sixToTwentyOne ? 18 : 17;
    quality = targetQuality;
    levelA = -1.0f;
    levelB = -1.0f;
    band.contentClassifier = false;
    band.pilotType = 2;
    band.holeFilling = 0;
    band.bandCount = 1;
    peakDetectionLevel = 1.0f;
    detectionMode = detection;
    band.bandLow = low;
    band.bandHigh = high;
    return CompleteDualRate();
}

// Conditions on quality, pilot strength and the two levels, common to both
// rates; null when they hold.
const char* ConfigParamsLayer::QualityProblem() const {
    // Written as a negated range so that NaN, which fails each comparison, is refused too.
    if (!(quality >= 5.0f && quality <= 12.0f)) return "quality outside 5 to 12";
    // Model type 2 adds 1.2 to the effective quality, which must stay within
    // 12 or the core's quality model cannot be built.
    if (band.modelType == 2 && quality + 1.2f > 12.0f) {
        return "quality above 10.8 with model type 2 gives an effective quality above 12";
    }
    if (!(band.pilotStrength >= 0.0f && band.pilotStrength <= 1.0f))
        return "pilot-tone strength outside 0 to 1";
    // Zero or less passes, which lets through the -1 written by the setup calls; values between 0
    // and 5 are refused. The sum follows the same rule, so -1 and -1 pass as -2.
    if (!((levelA >= 5.0f || levelA <= 0.0f) && levelA <= 12.0f)) return "quality level a out of range";
    const float sum = levelA + levelB;
    if (!((sum >= 5.0f || sum <= 0.0f) && sum <= 12.0f)) return "sum of quality levels out of range";
    return nullptr;
}

void ConfigParamsLayer::ApplyDetectionMode() {
    if (detectionMode == 0) {
        band.detectionWindow = 0;
        band.detectionHop = 0;
    } else if (detectionMode == 2 || detectionMode == 5) {
        band.detectionWindow = 4096;
        band.detectionHop = 2048;
    }
}

std::int32_t ConfigParamsLayer::CompleteSingleRate() {
    checkFailure_ = "";
    cyclicBits = 0;
    band.rateFlag = 1;
    base.parityCount = base.totalPayloadBits > 0 ? base.bitsPerSymbolValue : 0;

    PayloadLayout layout = layoutForType(5);
    if (layout.identifierBits == 0 && layout.timecodeBits == 0) {
        layout.identifierBits = base.identifierBits;
        layout.timecodeBits = base.totalPayloadBits - base.identifierBits;
    }
    base.payloadLayouts.clear();
    base.payloadLayouts.push_back(std::move(layout));

    const std::int32_t id = base.identifierBits;
    const std::int32_t total = base.totalPayloadBits;
    const std::int32_t rest = total - id;
    const std::int32_t extraParity = (base.splitPackets && rest > 0 && id != 0) ? base.parityCount : 0;
    const auto symbolBits = static_cast<std::uint32_t>(cyclicBits + base.bitsPerSymbolValue);
    const auto bps = static_cast<std::uint32_t>(base.bitsPerSymbolValue);

    std::int32_t result = 0;
    if (symbolBits == 0 || bps == 0) {
        // No bits per symbol: no packet can be formed.
        packetLength = 0;
        result = Fail("no bits per symbol value");
    } else {
        // For layer 10, two parity groups of 4 and 36 payload bits make 44 bits, or 11 symbols of
        // 4 bits, and the sync symbol makes 12. The packet is then 12 * 32768 = 393216 samples.
        const std::uint32_t symbols =
            static_cast<std::uint32_t>(base.parityCount + extraParity + total) / symbolBits +
            static_cast<std::uint32_t>(base.syncSymbolsPerPacket);
        packetLength = static_cast<std::int64_t>(static_cast<std::int32_t>(symbols)) * band.blockLength;
    }
    setCycle(*this);

    if (qualityProfile != 0) {
        float f = 0.0f;
        switch (qualityProfile) {
            case 2:
                f = 0.25f;
                break;
            case 3:
                f = 0.5f;
                break;
            case 4:
                f = 0.75f;
                break;
            case 5:
                f = 1.0f;
                break;
            default:
                break;
        }
        // The two levels add up to 10.45 for each profile, since f is taken from one and added to
        // the other. Profile 3 gives 6.5 and 3.95.
        levelA = 7.0f - f;
        levelB = f + 3.45f;
    }

    // An earlier failure skips these checks, which keeps its text and also keeps the remainder by
    // bps from dividing by zero.
    if (result == 0) {
        if (const char* problem = QualityProblem()) {
            result = Fail(problem);
        } else if (base.parityCount != base.bitsPerSymbolValue ||
                   static_cast<std::uint32_t>(total) % bps != 0) {
            result = Fail("payload bits not a whole number of symbols");
        } else if (!(id == 0 || static_cast<std::uint32_t>(id) >= bps) ||
                   !(rest == 0 || static_cast<std::uint32_t>(rest) >= bps) || id < 0 || rest < 0) {
            result = Fail("identifier or time-code bits smaller than one symbol");
        } else if (!(band.bandLow < band.bandHigh && band.bandLow >= 0.0f && band.bandHigh <= 6000.0f)) {
            result = Fail("band outside 0 to 6000 Hz");
        }
    }
    ApplyDetectionMode();
    return result;
}

std::int32_t ConfigParamsLayer::CompleteDualRate() {
    checkFailure_ = "";
    // Keeps the division below from a zero divisor. The early returns in this method leave packet
    // length, cycle and detection window as they were, while the later checks run after packet
    // length and cycle are set.
    if (base.subBlockLength <= 0 || band.blockLength < base.subBlockLength) {
        return Fail("sub-block length not within the block length");
    }
    // The number of cyclic bits is the base-2 logarithm of the block ratio, cut to a whole number:
    // 32768 / 1024 = 32 gives 5. Equal lengths give 0 and rate flag 1.
    const auto ratio = static_cast<float>(static_cast<std::uint32_t>(band.blockLength) /
                                          static_cast<std::uint32_t>(base.subBlockLength));
    const std::int32_t g = static_cast<std::int32_t>(std::log(ratio) / std::log(2.0f));
    cyclicBits = g;
    band.rateFlag = g != 0 ? 2 : 1;

    const std::int32_t u = base.bitsPerSymbolValue + g;
    if (u == 0) return Fail("no bits per symbol");
    if (base.payloadLayouts.empty()) return Fail("no payload layout");
    const std::int32_t lastType = base.payloadLayouts.back().layerType;
    if (lastType >= 9 && lastType <= 21) return Fail("layer type without a dual-rate layout");

    const std::int32_t id = base.identifierBits;
    const std::int32_t total = base.totalPayloadBits;
    // The bits left for the time code once extra and identifier bits are taken off: 63 - 10 - 32 =
    // 21 for layer 18.
    const std::int32_t c = total - base.extraBits - id;
    base.parityCount = total > 0 ? u : 0;
    const std::int32_t extraParity = (base.splitPackets && c >= 1 && id != 0) ? base.parityCount : 0;
    // For layer 18, u is 4 + 5 = 9, so 63 payload bits and two parity groups of 9 make 81 bits, or
    // 9 symbols. The sync symbol makes 10, and the packet is 10 * 32768 = 327680 samples.
    const std::uint32_t symbols =
        static_cast<std::uint32_t>(total + base.parityCount + extraParity) / static_cast<std::uint32_t>(u) +
        1u;
    packetLength = static_cast<std::int64_t>(static_cast<std::int32_t>(symbols)) * band.blockLength;
    setCycle(*this);

    std::int32_t result = 0;
    if (const char* problem = QualityProblem()) {
        result = Fail(problem);
    } else if (base.parityCount != u) {
        result = Fail("no payload bits");
    } else if (!(id == 0 || id >= u) ||
               !(c == 0 || static_cast<std::uint32_t>(c) >= static_cast<std::uint32_t>(u)) || id < 0 ||
               c < 0) {
        result = Fail("identifier or time-code bits smaller than one symbol");
    } else if (!(band.bandLow < band.bandHigh && band.bandLow >= 0.0f && band.bandHigh <= 12000.0f)) {
        result = Fail("band outside 0 to 12000 Hz");
    }
    ApplyDetectionMode();
    return result;
}

std::int32_t ConfigParamsLayer::AdjustQuality() {
    const float w = band.bandHigh - band.bandLow;
    const bool singleRate = base.subBlockLength == band.blockLength;
    float j = 0.0f;
    if (singleRate) {
        // Bands narrower than 5000 Hz lower the quality along this curve: a width of 4000 Hz gives
        // r = 1.25 and a correction of about -0.25.
        const float r = 5000.0f / w;
        if (r > 1.0f) {
            const float y = 4.839499f * r - 2.0262f * (r * r) - 3.133436f;
            if (y <= 0.0f) j = y;
        }
    } else {
        const float y = 1.0f - 5856.0f / w;
        if (y <= 0.0f) j = y;
    }
    if (quality + j <= 0.0f) j = -quality;

    levelA = levelA + j;
    const float b = levelA + levelB;
    const bool levelsValid = levelA >= 0.0f && b >= 0.0f;
    // Added only after levelA has taken the bandwidth correction, so the 1.2 raises the effective
    // quality but not the levels.
    if (band.modelType == 2) j = j + 1.2f;
    const float e = quality + j;
    band.effectiveQuality = e;

    float second = -1.0f;
    if (levelsValid) {
        // Picks the level farther from e, unless e lies strictly between the two, which gives -1.
        // With quality 7, levels 7.0 and 3.45 and no correction, e equals levelA and b is 10.45,
        // so 10.45 is chosen.
        second = std::fabs(e - b) < std::fabs(e - levelA) ? levelA : b;
        if (levelA < e && e < b) second = -1.0f;
    }
    band.secondQuality = second;
    band.passThrough = detectionMode == 5;
    return singleRate ? CompleteSingleRate() : CompleteDualRate();
}
