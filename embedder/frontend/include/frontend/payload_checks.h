#pragma once

#include "frontend/int128.h"

#include <cstdint>
#include <string>

// Bits of a watermark packet per layer type, and the checks that refuse an
// identifier or a time code that does not fit them.

// Identifier, time-code and extra bits of a layer type. The outputs are always
// written (a best guess for unknown types); the result says whether the type
// is known.
bool PayloadBitsForType(std::int32_t layerType, std::int32_t& identifierBits, std::int32_t& timecodeBits,
                        std::int32_t& extraBits);

// Engine check of a parameter record: layer configuration 10, 13 (with the
// identifier type as layer type) or 18. 0, or -1 (no bit counts for this
// configuration), -3 (identifier does not fit), -4 (time code does not fit).
std::int32_t CheckLayerPayload(std::int32_t layerConfiguration, std::int32_t identifierType,
                               Int128 identifier, Int128 timecode);

// Worker check against the bit counts of its layer record. 0, or -2 (bit
// counts unusable), -3 (identifier), -4 (time code).
std::int32_t CheckPayloadBits(std::int32_t identifierBits, std::int32_t timecodeBits, Int128 identifier,
                              Int128 timecode);

// The message text of a check result.
std::string PayloadCheckText(std::int32_t result);
