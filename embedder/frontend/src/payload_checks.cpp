/*
 * Decides how many bits each payload part has for a layer type and whether given values fit into
 * them. Both checks test the sizes first, then the identifier, then the time code, and return the
 * first failure as a negative code. PayloadCheckText turns such a code into a message, and also
 * knows codes that the checks here do not return.
 */
#include "frontend/payload_checks.h"

namespace {

// 0 <= value <= 2^bits - 1
bool fitsInBits(const Int128& value, std::int32_t bits) {
    // With 16 bits the largest value accepted is 65535; negative values are refused.
    return value >= Int128(0) && value <= power(Int128(2), bits) - Int128(1);
}

}  // namespace

bool PayloadBitsForType(std::int32_t layerType, std::int32_t& identifierBits, std::int32_t& timecodeBits,
                        std::int32_t& extraBits) {
    // These defaults serve types 9 to 21, so type 9 gets 96 bits and type 10 gets 32. They are
    // written even when the result is false, so a caller must not use them then.
    identifierBits = (layerType % 2 == 0) ? 32 : 96;
    timecodeBits = 0;
    extraBits = 0;
    switch (layerType) {
        case 5:
            identifierBits = 16;
            timecodeBits = 20;
            return true;
        case 6:
            identifierBits = 32;
            return true;
        case 7:
            identifierBits = 96;
            return true;
        case 8:
            identifierBits = 32;
            timecodeBits = 16;
            return true;
        case 23:
        case 24:
        case 25:
        case 26:
            identifierBits = 32;
            timecodeBits = 21;
            extraBits = 10;
            return true;
        default:
            return layerType >= 9 && layerType <= 21;
    }
}

std::int32_t CheckPayloadBits(std::int32_t identifierBits, std::int32_t timecodeBits, Int128 identifier,
                              Int128 timecode) {
    if (identifierBits < 0 || timecodeBits < 0) return -2;
    if (identifierBits == 0 && timecodeBits == 0) return -2;
    // A part with no bits accepts zero or a negative value as absent, and only a positive value is
    // an error.
    if (identifierBits == 0 ? identifier > Int128(0) : !fitsInBits(identifier, identifierBits)) return -3;
    if (timecodeBits == 0 ? timecode > Int128(0) : !fitsInBits(timecode, timecodeBits)) return -4;
    return 0;
}

std::int32_t CheckLayerPayload(std::int32_t layerConfiguration, std::int32_t identifierType,
                               Int128 identifier, Int128 timecode) {
    std::int32_t identifierBits = 0, timecodeBits = 0, extraBits = 0;
    switch (layerConfiguration) {
        case 10:
            identifierBits = 16;
            timecodeBits = 20;
            break;
        case 18:
            identifierBits = 32;
            timecodeBits = 21;
            break;
        case 13:
            // Only configuration 13 looks at the identifier type; 10 and 18 have fixed sizes.
            if (!PayloadBitsForType(identifierType, identifierBits, timecodeBits, extraBits)) return -1;
            break;
        default:
            return -1;
    }
    // No zero-width case is needed here, because each accepted configuration has at least 16
    // identifier bits.
    if (!fitsInBits(identifier, identifierBits)) return -3;
    if (timecodeBits == 0 ? timecode > Int128(0) : !fitsInBits(timecode, timecodeBits)) return -4;
    return 0;
}

std::string PayloadCheckText(std::int32_t result) {
    switch (result) {
        case 0:
            return "No error.";
        case -1:
            return "Unable to get payload size.";
        case -2:
            return "Invalid payload size.";
        case -3:
            return "Watermark ID value is not compatible with the number of bits allowed.";
        case -4:
            return "Timecode value is not compatible with the number of bits allowed.";
        case -5:
            return "Unknown Watermark strength value.";
        case -40:
            return "Invalid identifier type.";
        default:
            return "Check payload general error.";
    }
}
