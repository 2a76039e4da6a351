/*
 * Builds a text event with layer type -1 and a time converted from Unix seconds.
 */
#include "frontend/payload_event.h"

PayloadEventRecord MakeTextEvent(const char* text, int64_t unixSeconds) {
    PayloadEventRecord event;
    event.kind = kPayloadEventText;
    event.layerType = -1;
    event.text = text;
    event.time = EventTimeOfUnixSeconds(unixSeconds);
    return event;
}
