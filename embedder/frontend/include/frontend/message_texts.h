/*
 * Holds the wording of status and error messages as zero-terminated constants, with no code of its
 * own. Being inline constexpr, each name is one variable for the whole program, however many
 * source units include the header. The pointers refer to string literals, which live until the
 * program ends, so nobody frees them.
 */
#pragma once
// The library's message texts, shared by every source unit. Callers may match them: keep them
// exactly as they are, typos included.

namespace TresilMedia::MessageText {

inline constexpr const char* NoError = "No error";
inline constexpr const char* GeneralError = "General error";
inline constexpr const char* NotImplemented = "Function is not implemented";
inline constexpr const char* EmbedderNotCreated = "Embedder was not created";
inline constexpr const char* ListenerNotSet = "Listener not set";
inline constexpr const char* NullPointer = "A NULL pointer has been provided";
inline constexpr const char* EmptyBuffer = "An empty buffer has been provided";
// With a sample size of 4 bytes, 12 bytes make three whole samples, while 10 bytes leave 2 over.
inline constexpr const char* InvalidBufferSize =
    "An buffer with invalid size has been provided. Buffer size must be a multiple of sample size";
// The rate is plain text and does not follow a change to the 48000 that TimecodePeriod keeps as
// its sample rate.
inline constexpr const char* SampleRateNotSupported = "Sample rate is not supported. Only 48000Hz is allowed";
// These three widths travel in two container sizes: 2 bytes for 16 bits, 4 bytes for 24 and 32.
inline constexpr const char* BitsNotSupported =
    "Bits per channel value is not supported. Only 16, 24 and 32 are allowed";
inline constexpr const char* InvalidChannelToEmbed = "Invalid channel to embed value";
inline constexpr const char* PayloadSizeUnavailable = "Unable to get payload size";
inline constexpr const char* InvalidPayloadSize = "Invalid payload size";
inline constexpr const char* InvalidStrength = "Invalid watermark strength value";
// The bit count depends on the layer type, so an identifier that fits one type may be too large
// for another.
inline constexpr const char* InvalidId = "Invalid 'id' with current payload id size";
inline constexpr const char* InvalidTimecode = "Invalid 'TC' with current 'TCsize'";
inline constexpr const char* KeyNotSet = "Watermark key is not set";
inline constexpr const char* IdentifierTypeRequired = "Identifier type must be set in case of QVR_ID layer";
inline constexpr const char* InvalidEmbedderParameters = "No or invalid embedder parameters was provided";
inline constexpr const char* NoAudioParameters = "No audio parameters was provided";
inline constexpr const char* RecordOpenFailed = "Unable to open record file";
inline constexpr const char* RecordWriteFailed = "Unable to write record file";
inline constexpr const char* SetParametersFailed = "Set embedder parameters failed";
inline constexpr const char* InvalidQuality = "Invalid quality value";
inline constexpr const char* InvalidPilotToneStrength = "Invalid PilotToneStrength value";
inline constexpr const char* InternalSetupError = "Internal embedder setup error";
inline constexpr const char* InitializationIncomplete = "Embedder initialization is not complete";
inline constexpr const char* InvalidOperation = "Invalid operation";
// The one text here that ends in a full stop; a caller comparing whole strings needs it.
inline constexpr const char* AlreadyInitialized = "Initialization already done.";

}  // namespace TresilMedia::MessageText
