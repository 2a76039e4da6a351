#pragma once
// What the worker tells the engine it embeds: one event when the embedding thread starts and ends,
// one for every packet loaded. [embedding-thread] every event comes from the worker's embedding
// thread; the record is valid only during the call, the sink copies what it keeps.

#include <cstdint>
#include <string>

#include "frontend/int128.h"

// Global names: the layer configuration record and the engine refer to them outside any namespace.

// Kinds of PayloadEventRecord::kind.
inline constexpr int32_t kPayloadEventTimecode = 0;
inline constexpr int32_t kPayloadEventTimestamp = 1;
inline constexpr int32_t kPayloadEventIdentifier = 2;
inline constexpr int32_t kPayloadEventText = 5;

// Fixed event texts; a packet event's value travels in the value field, never in the text.
inline constexpr const char* kEventTextTimecode = "New Packet, TC embedded: ";
inline constexpr const char* kEventTextTimestamp = "New Packet, TS embedded: ";
inline constexpr const char* kEventTextIdentifier = "New Packet, ID embedded: ";
inline constexpr const char* kEventTextStart = "Starting the embedding process";
inline constexpr const char* kEventTextEnd = "End of the embedding process";

struct PayloadEventRecord {
    int32_t kind = kPayloadEventText;
    int32_t layerType = -1;  // the packet's layer type; -1 for text events
    std::string text;
    Int128 value;  // time-code counter, time-stamp value or identifier; 0 for text events
    int32_t reserved0 = 0;
    int64_t time = 0;  // milliseconds since 2006-01-01 00:00:00 UTC
    int32_t reserved1 = 0;
    uint8_t reserved2 = 0;
    int64_t reserved3 = 0;
};

// The sink of payload events, implemented by the engine.
class PayloadEventManager {
  public:
    virtual ~PayloadEventManager() = default;
    // 0 handled, -1 not handled.
    virtual int32_t OnPayloadEvent(const PayloadEventRecord* event) = 0;
};

// Milliseconds since 2006-01-01 00:00:00 UTC of whole seconds since 1970 (text events carry
// whole seconds).
inline constexpr int64_t kSeconds1970To2006 = 1136073600;
inline int64_t EventTimeOfUnixSeconds(int64_t unixSeconds) {
    return (unixSeconds - kSeconds1970To2006) * 1000;
}

// Builds a text event (start or end of the embedding process) at the given whole seconds.
PayloadEventRecord MakeTextEvent(const char* text, int64_t unixSeconds);

// Hands an event to the sink; without a sink the event is dropped (-1).
inline int32_t SendPayloadEvent(PayloadEventManager* sink, const PayloadEventRecord& event) {
    return sink != nullptr ? sink->OnPayloadEvent(&event) : -1;
}
