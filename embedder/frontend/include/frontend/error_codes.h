#pragma once
// Status values, the listener's message record and interface, and the helpers that report every
// failure twice: as the returned status and as a message to the listener.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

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

// An exception that carries its own status and text.
class REZUVEVA_Exception : public std::exception {
public:
    REZUVEVA_Exception(REZUVEVA_Error code, std::string text) : code_(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    REZUVEVA_Error Code() const { return code_; }

private:
    REZUVEVA_Error code_;
    std::string text_;
};

// Send an error (type 2), warning (1) or information (0, code 0) message on the calling thread.
// Each answers its code (ReportInfo 0), or 20 without sending anything when listener is null.
REZUVEVA_Error ReportError(IEmbedderListener* listener, REZUVEVA_Error code, std::string text);
REZUVEVA_Error ReportWarning(IEmbedderListener* listener, REZUVEVA_Error code, std::string text);
REZUVEVA_Error ReportInfo(IEmbedderListener* listener, std::string text);

// Status for a (negative) engine code; sends nothing.
REZUVEVA_Error MapEngineError(int32_t engineCode);

// Text of the error sent for an exception that is not a standard one.
inline constexpr const char* kUnknownExceptionText = "Unknown exception (Internal error)";

// Call inside a catch handler: classifies the exception being handled, sends the error message
// and answers its status. defaultCode is used for AL::Exception and its kinds. Never throws
// an exception of its own making.
REZUVEVA_Error MapException(IEmbedderListener* listener, REZUVEVA_Error defaultCode);

// The library's UTF-8 test of a zero-terminated text (over-long forms and code points above
// U+10FFFF pass; encoded surrogates do not). A null text fails.
bool IsValidUtf8(const char* text);

}  // namespace TresilMedia
