#pragma once
// The watermark engine's status codes: 0 success, negative on failure. Beside each code the text
// of the error message the engine sends with it (a MessageText entry or the worker's own text);
// MapEngineError turns a code into the caller's REZUVEVA_Error.

#include <cstdint>

namespace tresilmedia {

enum AwmEngineCode : int32_t {
    kEngineOk = 0,
    kEngineAlreadyStarted = -68,            // AlreadyInitialized: recording asked for after the start
    kEngineRecordFileFailed = -69,          // RecordOpenFailed, or RecordWriteFailed while recording
    kEngineNotStarted = -71,                // InitializationIncomplete
    kEngineWorkerThreadSetting = -73,       // the worker's text, for its report code 8
    kEngineWorkerReport = -74,              // the worker's text, for report codes without a code below
    kEngineWorkerReport3 = -75,             // the worker's text, for its report code 3
    kEngineWorkerSetup = -76,               // the worker's text, for its report code 5
    kEngineWorkerCall = -77,                // the worker's text, for its report code 0
    kEngineSetupFailed = -78,               // InternalSetupError
    kEngineInvalidPilotToneStrength = -79,  // InvalidPilotToneStrength
    kEngineInvalidQuality = -80,            // InvalidQuality
    kEngineSetParametersFailed = -81,       // SetParametersFailed
    kEngineNoAudioParameters = -82,         // NoAudioParameters
    kEngineInvalidParameters = -83,         // InvalidEmbedderParameters
    kEngineIdentifierTypeMissing = -84,     // no message: layer configuration 13 without its type
    kEngineKeyNotSet = -85,                 // KeyNotSet
    kEngineInvalidTimecode = -87,           // InvalidTimecode, or InvalidStrength
    kEngineInvalidId = -88,                 // InvalidId
    kEngineInvalidPayloadSize = -89,        // InvalidPayloadSize
    kEnginePayloadSizeUnavailable = -90,    // PayloadSizeUnavailable
    kEngineInvalidChannels = -91,           // InvalidChannelToEmbed
    kEngineBitsNotSupported = -92,          // BitsNotSupported, or the worker's text for its report code 6
    kEngineSampleRateNotSupported = -93,    // SampleRateNotSupported
    kEngineInvalidBufferSize = -94,         // InvalidBufferSize
    kEngineEmptyBuffer = -95,               // EmptyBuffer
    kEngineNullPointer = -96,               // NullPointer
    kEngineListenerNotSet = -97,            // ListenerNotSet; also the reporter's answer without a listener
    kEngineNotCreated = -98,                // EmbedderNotCreated: no worker
    kEngineInternalError = -99,             // not sent by this engine; an internal error to the caller
    kEngineRefused = -100,                  // "Unable to allocate sample buffer memory."; no message when
                                            // the worker refuses a thread setting
};

}  // namespace tresilmedia
