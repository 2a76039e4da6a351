#ifndef WATERMARK_TRESILWRAP_ABI_H
#define WATERMARK_TRESILWRAP_ABI_H
/*
 * The binary interface of the wrapper library `tresilwrap`, shared by the plug-in and the
 * stand-in wrappers. Function-pointer types only: the plug-in never links the wrapper, it
 * resolves every name at run time (all 27 are one required group, so a wrapper exports the
 * file-mode functions too).
 *
 * Conventions of every function:
 * - texts are UTF-8 with a closing zero; a text the caller passes is read during the call only;
 * - the embedder handle is an opaque 64-bit value, 0 = no embedder;
 * - the result is an REZUVEVA_Error, 0 = success (the two version functions excepted);
 * - no exception and no longjmp crosses the interface, in either direction.
 * Thread tags: [config-thread] the thread that configures or stops the processor, under the
 * processor's mutex; [audio-thread] the host's audio thread, no allocation or blocking expected;
 * [wrapper-thread] a thread of the wrapper's own.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t REZUVEVA_Error;
typedef uint64_t TresilWrapHandle;

/* Kinds of an event record. */
enum { TRESILWRAP_EVENT_INFO = 0, TRESILWRAP_EVENT_WARNING = 1, TRESILWRAP_EVENT_ERROR = 2 };

/* One event of the embedder. The record and its text are owned by the wrapper and valid during
 * the callback only. */
typedef struct TresilWrapEvent {
    int32_t kind;     /* TRESILWRAP_EVENT_* */
    int32_t code;     /* REZUVEVA_Error or the embedder's message code */
    const char* text; /* never null */
} TresilWrapEvent;

/* [wrapper-thread, or the caller's thread inside a call] An event of the embedder created with
 * `user`. */
typedef void (*TresilWrapEventCallback)(void* user, const TresilWrapEvent* event);

/* [wrapper-thread, or the caller's thread inside AddAudioBuffer] Watermarked interleaved 32-bit
 * samples, in the order they were added; `bytes` is a multiple of 8 (two channels) and need not
 * match the size of any one added buffer. `context` is the context value of the AddAudioBuffer
 * call that carried the first frame of this delivery. The samples are owned by the wrapper and
 * valid during the callback only. */
typedef void (*TresilWrapAudioCallback)(void* user, const int32_t* samples, uint32_t bytes, uint64_t context);

/* [any-thread] Version text of the live (file) embedder; static, owned by the wrapper. */
typedef const char* (*PFN_TresilWrap_GetVersion)(void);
typedef const char* (*PFN_TresilWrap_File_GetVersion)(void);

/* [config-thread] Creates an embedder. `text1` and `text2` are folder paths for the embedder's
 * own files. `user` is handed back to both callbacks; it must stay valid until destroy returns.
 * On 0 the new handle is written to *handle, otherwise *handle is left alone. */
typedef REZUVEVA_Error (*PFN_TresilWrap_CreateDornLiveAudioEmbedder)(const char* text1, const char* text2,
                                                                     TresilWrapEventCallback on_event,
                                                                     TresilWrapAudioCallback on_audio,
                                                                     void* user, TresilWrapHandle* handle);
typedef REZUVEVA_Error (*PFN_TresilWrap_CreateDornFileAudioEmbedder)(const char* text1, const char* text2,
                                                                     TresilWrapEventCallback on_event,
                                                                     TresilWrapAudioCallback on_audio,
                                                                     void* user, TresilWrapHandle* handle);

/* [config-thread] Releases the embedder *handle (finalizing it first when needed) and writes 0
 * there. No callback runs after it returns; every text and array the embedder handed out is
 * freed. */
typedef REZUVEVA_Error (*PFN_TresilWrap_DestroyDornLiveAudioEmbedder)(TresilWrapHandle* handle);
typedef REZUVEVA_Error (*PFN_TresilWrap_DestroyDornFileAudioEmbedder)(TresilWrapHandle* handle);

/* [config-thread] The embedder's channel list: *count entries, names[i] with identifier ids[i].
 * Both arrays and the texts are owned by the wrapper until the embedder is destroyed. */
typedef REZUVEVA_Error (*PFN_TresilWrap_GetChannelNameIDList)(TresilWrapHandle handle,
                                                              const char* const** names, const uint64_t** ids,
                                                              uint32_t* count);

/* [config-thread] Sample format and channel selection, before Initialize. */
typedef REZUVEVA_Error (*PFN_TresilWrap_SetBitsPerSample)(TresilWrapHandle handle, int32_t bits);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetChannels)(TresilWrapHandle handle, int32_t channels);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetChannelName)(TresilWrapHandle handle, const char* name);

/* [config-thread] 0 = ready for audio. */
typedef REZUVEVA_Error (*PFN_TresilWrap_Initialize)(TresilWrapHandle handle);

/* [audio-thread] Hands one chunk of interleaved 32-bit samples (`bytes` = 8 x frames); the
 * samples are copied during the call. `context` comes back with the watermarked audio. */
typedef REZUVEVA_Error (*PFN_TresilWrap_AddAudioBuffer)(TresilWrapHandle handle, const int32_t* samples,
                                                        uint32_t bytes, uint64_t context);

/* [audio-thread] 0; 81 when resynchronisation is not allowed. */
typedef REZUVEVA_Error (*PFN_TresilWrap_ResynchronizeTimecode)(TresilWrapHandle handle);

/* [config-thread] File-mode values, before Initialize. */
typedef REZUVEVA_Error (*PFN_TresilWrap_SetReportPath)(TresilWrapHandle handle, const char* folder);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetInputFileName)(TresilWrapHandle handle, const char* name);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetUniqueContentId)(TresilWrapHandle handle, const char* id);
typedef REZUVEVA_Error (*PFN_TresilWrap_AddMetadata)(TresilWrapHandle handle, const char* text);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetFileDuration)(TresilWrapHandle handle, int64_t seconds);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetFileOffset)(TresilWrapHandle handle, double seconds);

/* [config-thread] File mode, at stop: two one-byte flags, each widened with zeros. */
typedef REZUVEVA_Error (*PFN_TresilWrap_SetReportStatus)(TresilWrapHandle handle, uint32_t completed,
                                                         uint32_t send);

/* [config-thread] Ends the embedding. *report (set to null by the caller) receives a text owned by
 * the wrapper until destroy, or stays null. */
typedef REZUVEVA_Error (*PFN_TresilWrap_Finalize)(TresilWrapHandle handle, const char** report);

/* Resolved by the plug-in but never called; the stand-ins answer them as noted. */
/* Names only, owned by the wrapper until destroy. */
typedef REZUVEVA_Error (*PFN_TresilWrap_GetChannelNameList)(TresilWrapHandle handle,
                                                            const char* const** names, uint32_t* count,
                                                            void* reserved);
typedef REZUVEVA_Error (*PFN_TresilWrap_EnableRecord)(TresilWrapHandle handle, uint32_t enable,
                                                      const char* folder, uint32_t options);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetThreadCPUAffinity)(TresilWrapHandle handle, uint32_t thread,
                                                              uint64_t mask, uint32_t group);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetThreadPriority)(TresilWrapHandle handle, uint32_t thread,
                                                           int32_t priority, uint32_t policy);
typedef REZUVEVA_Error (*PFN_TresilWrap_SetMetadataFilePath)(TresilWrapHandle handle, const char* path,
                                                             uint32_t format, void* reserved);
typedef REZUVEVA_Error (*PFN_TresilWrap_SendReport)(TresilWrapHandle handle, const char* report,
                                                    int32_t code);

/* The 27 names in binding order; X(name) is expanded once per function, PFN_##name its type. */
#define TRESILWRAP_FUNCTIONS(X)                \
    X(TresilWrap_GetVersion)                   \
    X(TresilWrap_File_GetVersion)              \
    X(TresilWrap_CreateDornLiveAudioEmbedder)  \
    X(TresilWrap_CreateDornFileAudioEmbedder)  \
    X(TresilWrap_DestroyDornLiveAudioEmbedder) \
    X(TresilWrap_DestroyDornFileAudioEmbedder) \
    X(TresilWrap_GetChannelNameIDList)         \
    X(TresilWrap_SetBitsPerSample)             \
    X(TresilWrap_SetChannels)                  \
    X(TresilWrap_SetChannelName)               \
    X(TresilWrap_Initialize)                   \
    X(TresilWrap_AddAudioBuffer)               \
    X(TresilWrap_ResynchronizeTimecode)        \
    X(TresilWrap_SetReportPath)                \
    X(TresilWrap_SetInputFileName)             \
    X(TresilWrap_SetUniqueContentId)           \
    X(TresilWrap_AddMetadata)                  \
    X(TresilWrap_SetFileDuration)              \
    X(TresilWrap_SetFileOffset)                \
    X(TresilWrap_SetReportStatus)              \
    X(TresilWrap_Finalize)                     \
    X(TresilWrap_GetChannelNameList)           \
    X(TresilWrap_EnableRecord)                 \
    X(TresilWrap_SetThreadCPUAffinity)         \
    X(TresilWrap_SetThreadPriority)            \
    X(TresilWrap_SetMetadataFilePath)          \
    X(TresilWrap_SendReport)

#define TRESILWRAP_FUNCTION_COUNT 27

/* The wrapper's file name, looked up beside the plug-in and then on the library search path. */
#ifdef _WIN32
#define TRESILWRAP_FILE_NAME "tresilwrap.dll"
#else
#define TRESILWRAP_FILE_NAME "libtresilwrap.so"
#endif

#ifdef __cplusplus
} /* extern "C" */
#define TRESILWRAP_STATIC_ASSERT static_assert
#else
#define TRESILWRAP_STATIC_ASSERT _Static_assert
#endif

TRESILWRAP_STATIC_ASSERT(sizeof(TresilWrapEvent) == 16, "event record: two 32-bit fields and a pointer");
TRESILWRAP_STATIC_ASSERT(offsetof(TresilWrapEvent, kind) == 0, "event kind at 0");
TRESILWRAP_STATIC_ASSERT(offsetof(TresilWrapEvent, code) == 4, "event code at 4");
TRESILWRAP_STATIC_ASSERT(offsetof(TresilWrapEvent, text) == 8, "event text at 8");
TRESILWRAP_STATIC_ASSERT(sizeof(TresilWrapHandle) == 8, "handles are 64-bit");
#undef TRESILWRAP_STATIC_ASSERT

#endif /* WATERMARK_TRESILWRAP_ABI_H */
