#pragma once
// Status values, the listener's message record and the listener interface: what crosses the
// embedder library's boundary besides the embedder object itself.

#include <cstddef>
#include <cstdint>

namespace TresilMedia {

// Result of every factory, destroy and embedder-object call; 0 is success.
enum REZUVEVA_Error : int32_t {
    REZUVEVA_OK = 0,
    REZUVEVA_EngineFailure = 1,
    REZUVEVA_NullPointer = 2,
    REZUVEVA_EmptyText = 3,
    REZUVEVA_WrongObject = 4,
    REZUVEVA_OutOfMemory = 5,
    REZUVEVA_InternalError = 6,
    REZUVEVA_InvalidThreadPriority = 8,
    REZUVEVA_InvalidForEmbedderKind = 10,
    REZUVEVA_CreationFailed = 11,
    REZUVEVA_NoListener = 20,
    REZUVEVA_NotInitialized = 21,
    REZUVEVA_InitializationFailed = 22,
    REZUVEVA_AlreadyInitialized = 23,
    REZUVEVA_AudioParametersNotFetched = 24,
    REZUVEVA_InvalidBitsPerSample = 25,
    REZUVEVA_InvalidChannelCount = 26,
    REZUVEVA_InvalidBufferSize = 27,
    REZUVEVA_EngineNotCreated = 28,
    REZUVEVA_InvalidUtf8 = 31,
    REZUVEVA_InvalidWatermarkSettings = 40,
    REZUVEVA_NoChannelTable = 41,
    REZUVEVA_InvalidPayload = 60,
    REZUVEVA_IdentifierTooLarge = 61,
    REZUVEVA_TimecodeTooLarge = 62,
    REZUVEVA_InvalidChannelName = 80,
    REZUVEVA_RecordFileFailed = 100,
};

// Message kinds of EmbedderMessage::type.
inline constexpr int32_t kMessageInfo = 0;
inline constexpr int32_t kMessageWarning = 1;
inline constexpr int32_t kMessageError = 2;

// Passed by address to the listener; text is valid only during the call.
struct EmbedderMessage {
    int32_t type;      // 0 information, 1 warning, 2 error
    int32_t code;      // the status for warnings and errors, 0 for information
    const char* text;  // zero-terminated UTF-8
};
static_assert(sizeof(EmbedderMessage) == 16 && offsetof(EmbedderMessage, text) == 8);

// Implemented by the caller; the library never deletes it. [any-thread] messages arrive on the
// caller's thread for its own calls and on the worker's threads for engine notices.
class IEmbedderListener {
  public:
    virtual ~IEmbedderListener() = default;
    virtual void OnMessage(const EmbedderMessage* message) = 0;
    // [output-thread] watermarked PCM, same layout as the input; data is valid during the call only.
    virtual void OnAudioData(const void* data, int64_t bytes, int64_t stamp) = 0;
};

}  // namespace TresilMedia
