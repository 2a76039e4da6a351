/*
 * Binary interface of the audio processing library (`quiral.veldor.nx` and its sisters): the C
 * functions it exports as prefix + name ("veldor_GetVersion"), the optional unprefixed
 * QUIRAL_GetProcessInfo, and the records and callbacks that cross it. Function-pointer types
 * only: the library's callers (the service's and the manager's bindings) resolve every name at run
 * time under the library's prefix, and the stand-in library exports them. Little-endian x86-64:
 * every fixed offset and size below is asserted.
 *
 * Texts are UTF-8 and NUL-terminated unless typed char16_t (UTF-16, NUL-terminated); a text the
 * caller passes is read during the call only. Handles are opaque pointers; null means none or
 * failure. No exception and no longjmp crosses the interface in either direction.
 *
 * Thread tags: [any-thread] may come from any thread; [audio-thread] the caller's audio thread,
 * no allocation, no waiting lock, no I/O; [control-thread] any thread but the audio thread, one
 * call per handle at a time; [update-thread] the thread the caller gives to StartUpdateThread;
 * [library-thread] a thread of the library's own (callbacks).
 *
 * Per instance the order is: logger and severity (once per library), parameters, tracing,
 * creation, metadata, update loop on its own thread, wait for ready, buffers, web server,
 * clients, chunks (in, process, out); then Webserver_Stop, StopUpdateThread, join, ExitProcess,
 * FreeParameters.
 */
#ifndef VELDOR_VELDOR_ABI_H
#define VELDOR_VELDOR_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define VELDOR_ABI_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define VELDOR_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------------------------
 * Opaque handles. Each is owned by the caller from its creating call to its freeing call.
 * ------------------------------------------------------------------------------------------- */
typedef struct VeldorParams VeldorParams;       /* NewParameters / FreeParameters */
typedef struct VeldorInstance VeldorInstance;   /* InitProcess2, InitProcess3 / ExitProcess */
typedef struct VeldorClient VeldorClient;       /* NewClient / DeleteClient */
typedef struct VeldorBus VeldorBus;             /* NewBus / FreeBus */
typedef struct VeldorConverter VeldorConverter; /* GetAudioConverter / FreeAudioConverter */

/* A web server's id: 64-bit, -1 = none or failure. */
typedef int64_t VeldorServerId;

/* Sample formats of the byte side of the conversions. */
enum {
    VELDOR_FORMAT_INT32 = 5 /* 32-bit signed integer, 4 bytes a sample, full scale 2^31 */
};

/* Web server status bits. */
enum {
    VELDOR_WEBSERVER_HTTP = 1, /* the HTTP port listens */
    VELDOR_WEBSERVER_HTTPS = 2 /* the HTTPS port listens */
};

/* ---------------------------------------------------------------------------------------------
 * QUIRAL_GetProcessInfo (unprefixed, optional): the library's record. Static, owned by the
 * library, never freed. The pointer at byte 16 is the prefix of every other export.
 * ------------------------------------------------------------------------------------------- */
typedef struct QuiralProcessInfo {
    uint32_t StructSize;     /* 0x00 sizeof(QuiralProcessInfo) */
    uint32_t InfoVersion;    /* 0x04 1 */
    const char* Name;        /* 0x08 the library's file stem, e.g. "quiral.veldor.nx" */
    const char* Prefix;      /* 0x10 e.g. "veldor_" */
    const char* VersionText; /* 0x18 the text of GetVersion */
} QuiralProcessInfo;
VELDOR_ABI_ASSERT(offsetof(QuiralProcessInfo, StructSize) == 0x00, "StructSize");
VELDOR_ABI_ASSERT(offsetof(QuiralProcessInfo, InfoVersion) == 0x04, "InfoVersion");
VELDOR_ABI_ASSERT(offsetof(QuiralProcessInfo, Name) == 0x08, "Name");
VELDOR_ABI_ASSERT(offsetof(QuiralProcessInfo, Prefix) == 0x10, "the prefix pointer at byte 16");
VELDOR_ABI_ASSERT(offsetof(QuiralProcessInfo, VersionText) == 0x18, "VersionText");
VELDOR_ABI_ASSERT(sizeof(QuiralProcessInfo) == 32, "QuiralProcessInfo is 32 bytes");

/* [any-thread] The record, or null. */
typedef const QuiralProcessInfo* (*PFN_QUIRAL_GetProcessInfo)(void);

/* ---------------------------------------------------------------------------------------------
 * Callbacks the caller hands to the library.
 * ------------------------------------------------------------------------------------------- */

/* [library-thread, any] One log record: severity on the 0..10 scale (0 NONE, 1 FATAL .. 10
 * DEBUG) and a UTF-8 text owned by the library for the duration of the call. Records may come
 * from several threads at once. */
typedef void (*VeldorLogCallback)(int32_t severity, const char* text);

/* Preset-manager callbacks (SetPresetManager). `user` is the caller's value, handed back
 * unchanged. Names are UTF-16, owned by the library for the duration of the call; contents are
 * UTF-8. [library-thread, any] each, possibly several at once. */
/* A NUL-terminated UTF-8 copy allocated with the C runtime's malloc, owned by the library until
 * it hands it to VeldorPresetFreeFn; null when the store cannot read the entry. */
typedef char* (*VeldorPresetReadFn)(const char16_t* name, uintptr_t user);
/* Releases a text of VeldorPresetReadFn. */
typedef void (*VeldorPresetFreeFn)(char* text);
/* 0 on success, -1 on failure. */
typedef int32_t (*VeldorPresetWriteFn)(const char16_t* name, const char* contents, uintptr_t user);
/* 0 when the entry exists, -1 when not. */
typedef int32_t (*VeldorPresetExistsFn)(const char16_t* name, uintptr_t user);
/* A new array of n + 1 pointers: n allocated UTF-16 names, then null; owned by the library until
 * VeldorPresetFreeListFn. */
typedef char16_t** (*VeldorPresetListFn)(uintptr_t user);
/* Releases every name up to the null one, then the array. */
typedef void (*VeldorPresetFreeListFn)(char16_t** names);
/* 0 on success, -1 on failure. */
typedef int32_t (*VeldorPresetRemoveFn)(const char16_t* name, uintptr_t user);
typedef int32_t (*VeldorPresetRenameFn)(const char16_t* old_name, const char16_t* new_name, uintptr_t user);

/* ---------------------------------------------------------------------------------------------
 * G1: basic values, logging, parameters, instances, audio, conversions, clients.
 * ------------------------------------------------------------------------------------------- */

/* [any-thread] The library's version text; static, owned by the library. */
typedef const char* (*PFN_Veldor_GetVersion)(void);
/* [any-thread] Frames per chunk of InitProcess2 (and the default of InitProcess3); needs no
 * parameters object. */
typedef uint32_t (*PFN_Veldor_GetChunkSizeInFrames)(void);
/* [any-thread] Interleaved channels of the instance buffers. */
typedef uint32_t (*PFN_Veldor_GetChannelCount)(void);
typedef uint32_t (*PFN_Veldor_GetAudioInputCount)(void);
typedef uint32_t (*PFN_Veldor_GetAudioOutputCount)(void);
typedef uint32_t (*PFN_Veldor_GetSampleRate)(void);
/* [control-thread] Sets (or with null, clears) the one log callback of the library. */
typedef void (*PFN_Veldor_SetLoggerCallback)(VeldorLogCallback callback);
/* [any-thread] Records up to this severity (0..10) reach the callback. */
typedef void (*PFN_Veldor_SetLogSeverity)(int32_t severity);

/* [control-thread] A new empty parameters object; null on failure. */
typedef VeldorParams* (*PFN_Veldor_NewParameters)(void);
/* [control-thread] Frees the object; null is ignored. Instances made from it keep their copy. */
typedef void (*PFN_Veldor_FreeParameters)(VeldorParams* params);
/* [control-thread] Stores value under key (both copied). */
typedef void (*PFN_Veldor_SetParameter)(VeldorParams* params, const char* key, const char* value);
/* [control-thread] A malloc'ed copy of the key's value, freed with FreeParameterValue; null for a
 * key never set. */
typedef char* (*PFN_Veldor_GetParameter)(VeldorParams* params, const char* key);
/* [any-thread] Frees a text of GetParameter; null is ignored. */
typedef void (*PFN_Veldor_FreeParameterValue)(char* value);

/* [control-thread] The oldest creation form; this library answers null (use InitProcess2). */
typedef VeldorInstance* (*PFN_Veldor_InitProcess)(const char* text1, const char* text2, const char* text3,
                                                  const char* text4, const char* storage_folder);
/* [control-thread] A new instance with GetChunkSizeInFrames frames per chunk, or null. The four
 * leading texts are passed empty; storage_folder (may be empty) is the instance's own folder;
 * params is copied. */
typedef VeldorInstance* (*PFN_Veldor_InitProcess2)(const char* text1, const char* text2, const char* text3,
                                                   const char* text4, const char* storage_folder,
                                                   VeldorParams* params);
/* [control-thread] 0 when the instance's processing terminated, negative on failure. The
 * instance stays until ExitProcess. */
typedef int32_t (*PFN_Veldor_TerminateProcess)(VeldorInstance* inst);
/* [control-thread] Frees the instance after its update loop has returned; stops its web servers
 * first. The handle is invalid afterwards. 0. */
typedef int32_t (*PFN_Veldor_ExitProcess)(VeldorInstance* inst);
/* [update-thread] Runs the instance's update loop until StopUpdateThread; returns at once when
 * StopUpdateThread came first. `argument` is passed through (callers give 0). 0. */
typedef int32_t (*PFN_Veldor_StartUpdateThread)(VeldorInstance* inst, uint32_t argument);
/* [control-thread] Asks the update loop to end; does not wait for it. 0. */
typedef int32_t (*PFN_Veldor_StopUpdateThread)(VeldorInstance* inst);
/* [control-thread] 0 once the update loop is ready, -1 when it is not after `milliseconds`. */
typedef int32_t (*PFN_Veldor_WaitUpdateThreadReady)(VeldorInstance* inst, int32_t milliseconds);
/* [audio-thread] One chunk of interleaved float frames (GetProcessChunkFrames x channels) from
 * in to out; null pointers stand for the instance's own buffers. 0, -1 for a null instance. */
typedef int32_t (*PFN_Veldor_ProcessAudio)(VeldorInstance* inst, const float* in, float* out);
/* [audio-thread] The same over planar channels: in[c] and out[c] point to one chunk of channel c. */
typedef int32_t (*PFN_Veldor_ProcessAudio_Planar)(VeldorInstance* inst, const float* const* in,
                                                  float* const* out);
/* [any-thread] The instance's interleaved float buffers (frames x channels), 64-byte aligned,
 * owned by the instance and stable for its life. */
typedef float* (*PFN_Veldor_GetBufferIn)(VeldorInstance* inst);
typedef float* (*PFN_Veldor_GetBufferOut)(VeldorInstance* inst);
/* [control-thread] Delay of the output behind the input, frames at the sample rate. */
typedef int32_t (*PFN_Veldor_GetEstimatedDelay)(VeldorInstance* inst);

/* Packet functions: resolved by the service, called by no one; this library answers the failure
 * noted. */
/* [any-thread] null */
typedef const char* (*PFN_Veldor_GetFormatName)(int32_t format);
/* [any-thread] -1 */
typedef int32_t (*PFN_Veldor_GetFormatFromName)(const char* name);
/* [any-thread] -1 */
typedef int32_t (*PFN_Veldor_GetBytesFromFormat)(int32_t format);
/* [control-thread] -1 */
typedef int32_t (*PFN_Veldor_GetMaxPacketFrame)(VeldorInstance* inst);
/* [audio-thread] -1 */
typedef int32_t (*PFN_Veldor_AddAudio)(VeldorInstance* inst, const void* data, uint32_t bytes,
                                       int32_t format);
/* [audio-thread] -1 */
typedef int32_t (*PFN_Veldor_AddPadAudio)(VeldorInstance* inst, uint32_t frames);
/* [control-thread] -1 */
typedef int32_t (*PFN_Veldor_GetOutputCount)(VeldorInstance* inst);
/* [audio-thread] -1 */
typedef int32_t (*PFN_Veldor_GetAudio)(VeldorInstance* inst, int32_t output, void* data, uint32_t bytes,
                                       int32_t format);

/* [audio-thread] `samples` samples of `format` at bytes into floats at in (format 5: value / 2^31).
 * 0, -1 for an unknown format. */
typedef int32_t (*PFN_Veldor_AudioConvertFrom)(const void* bytes, float* in, uint32_t samples,
                                               int32_t format);
/* [audio-thread] `samples` floats at out into `format` at bytes, clipped to full scale. 0, -1 for
 * an unknown format. */
typedef int32_t (*PFN_Veldor_AudioConvertTo)(const float* out, void* bytes, uint32_t samples, int32_t format);
/* [audio-thread] Interleaved stereo frames to mono (the mean of both channels) and back (both
 * channels the same). */
typedef void (*PFN_Veldor_StereoToMono)(const float* stereo, float* mono, uint32_t frames);
typedef void (*PFN_Veldor_MonoToStereo)(const float* mono, float* stereo, uint32_t frames);
/* [audio-thread] Interleaved stereo frames of `format` to mono floats, and mono floats to
 * interleaved stereo of `format`. 0, -1 for an unknown format. */
typedef int32_t (*PFN_Veldor_AudioMonoFromLiveStereo)(const void* stereo_bytes, float* mono, uint32_t frames,
                                                      int32_t format);
typedef int32_t (*PFN_Veldor_AudioMonoToLiveStereo)(const float* mono, void* stereo_bytes, uint32_t frames,
                                                    int32_t format);

/* [control-thread] A new JSON client of the instance, owned by the caller until DeleteClient;
 * must not outlive the instance. Null on failure. */
typedef VeldorClient* (*PFN_Veldor_NewClient)(VeldorInstance* inst);
typedef void (*PFN_Veldor_DeleteClient)(VeldorClient* client);
/* [control-thread] One JSON command: a malloc'ed answer freed with FreeJsonAnswer, or null for
 * none. *changed (when not null) becomes 1 when settings changed, else 0. */
typedef char* (*PFN_Veldor_ProcessJson)(VeldorClient* client, const char* json, int32_t* changed);
/* [any-thread] Frees an answer of ProcessJson; null is ignored. */
typedef void (*PFN_Veldor_FreeJsonAnswer)(char* answer);
/* [control-thread] Saves the instance's state: 0, negative on failure. */
typedef int32_t (*PFN_Veldor_SaveState)(VeldorInstance* inst);

/* ---------------------------------------------------------------------------------------------
 * G2: web servers on 127.0.0.1. Webserver_tcp is the group's first name.
 * ------------------------------------------------------------------------------------------- */

/* [control-thread] A bare TCP command server; this library answers -1. */
typedef VeldorServerId (*PFN_Veldor_Webserver_tcp)(uint32_t port, VeldorInstance* inst);
/* [control-thread] A server that belongs to no instance: HTTP on http_port, HTTPS on https_port
 * (0 = none); `address` null, empty or "127.0.0.1" (anything else is refused); `flags` is
 * passed through. Its WebSocket answers every command with an error. -1 when no port binds. */
typedef VeldorServerId (*PFN_Veldor_Webserver_tcp2)(int32_t http_port, int32_t https_port,
                                                    const char* address, uint32_t flags,
                                                    VeldorParams* params);
/* [control-thread] The instance's server: HTTP on http_port (the status page at "/" and the
 * WebSocket "/wsorvane" carrying the JSON commands), HTTPS on https_port when it is not 0 and
 * the settings SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH name readable files. -1 when no port
 * binds. */
typedef VeldorServerId (*PFN_Veldor_Webserver)(uint32_t http_port, uint32_t https_port, VeldorInstance* inst);
/* [control-thread] Ends the server and its connections within `milliseconds`. 0, -1 for an
 * unknown id. */
typedef int32_t (*PFN_Veldor_Webserver_Stop)(VeldorServerId id, int32_t milliseconds);
/* [any-thread] The VELDOR_WEBSERVER_* bits of the ports that listen; -1 for an unknown id. */
typedef int32_t (*PFN_Veldor_Webserver_Status)(VeldorServerId id);

/* ---------------------------------------------------------------------------------------------
 * G3: planar mono/stereo helpers.
 * ------------------------------------------------------------------------------------------- */

/* [audio-thread] channels[0] and channels[1] hold `frames` floats each. */
typedef void (*PFN_Veldor_StereoToMono_Planar)(const float* const* channels, float* mono, uint32_t frames);
typedef void (*PFN_Veldor_MonoToStereo_Planar)(const float* mono, float* const* channels, uint32_t frames);

/* ---------------------------------------------------------------------------------------------
 * G4: metadata, presets, chunk sizes, the newest creation form.
 * ------------------------------------------------------------------------------------------- */

/* [control-thread] Sets a metadata value (both copied); a null value removes the key. 0. */
typedef int32_t (*PFN_Veldor_SetMetadata)(VeldorInstance* inst, const char* key, const char* value);
/* [control-thread] key, value, key, value, ..., null; owned by the library until
 * FreeMetadataInfos. Null when there is none. */
typedef char** (*PFN_Veldor_GetMetadataInfos)(VeldorInstance* inst);
typedef void (*PFN_Veldor_FreeMetadataInfos)(char** list);
/* [control-thread] Attaches the caller's preset store to params: instances made from params
 * afterwards keep their presets and state there. The callbacks and `user` must stay valid while
 * such an instance lives. read_only != 0 makes the store read-only. */
typedef void (*PFN_Veldor_SetPresetManager)(VeldorParams* params, VeldorPresetReadFn read,
                                            VeldorPresetFreeFn free_text, VeldorPresetWriteFn write,
                                            VeldorPresetExistsFn exists, VeldorPresetListFn list,
                                            VeldorPresetFreeListFn free_list, VeldorPresetRemoveFn remove,
                                            VeldorPresetRenameFn rename, int32_t read_only, uintptr_t user);
/* [control-thread] Tells the instance that the store changed the entry `name` (UTF-16); the kind
 * is passed through. */
typedef void (*PFN_Veldor_PresetManager_InformChange)(VeldorInstance* inst, const char16_t* name,
                                                      int32_t kind);
/* [any-thread] The accepted frames per chunk of InitProcess3, ended by 0; static. */
typedef const uint32_t* (*PFN_Veldor_GetPossibleChunkSizeInFrames)(void);
/* [any-thread] The instance's frames per chunk. */
typedef int32_t (*PFN_Veldor_GetProcessChunkFrames)(VeldorInstance* inst);
/* [control-thread] InitProcess2 with frames_per_chunk, which must be one of
 * GetPossibleChunkSizeInFrames; null otherwise. */
typedef VeldorInstance* (*PFN_Veldor_InitProcess3)(const char* text1, const char* text2, const char* text3,
                                                   const char* text4, const char* storage_folder,
                                                   VeldorParams* params, uint32_t frames_per_chunk);

/* ---------------------------------------------------------------------------------------------
 * G5: buses, which link instances through their parameters.
 * ------------------------------------------------------------------------------------------- */

/* [control-thread] A new bus, owned by the caller until FreeBus; null on failure. */
typedef VeldorBus* (*PFN_Veldor_NewBus)(void);
typedef void (*PFN_Veldor_FreeBus)(VeldorBus* bus);
/* [control-thread] Instances made from params afterwards join the bus (null: none). */
typedef void (*PFN_Veldor_SetInstanceBus)(VeldorParams* params, VeldorBus* bus);

/* ---------------------------------------------------------------------------------------------
 * G6, G7: resolved by the service, called by no one; this library answers the failure noted.
 * ------------------------------------------------------------------------------------------- */

/* One pair of SetMetadataMulti's array, which ends with a null Key. */
typedef struct VeldorMetadataPair {
    const char* Key;
    const char* Value;
} VeldorMetadataPair;
VELDOR_ABI_ASSERT(sizeof(VeldorMetadataPair) == 16, "VeldorMetadataPair is two pointers");

/* [control-thread] -1 */
typedef int32_t (*PFN_Veldor_SetMetadataMulti)(VeldorInstance* inst, const VeldorMetadataPair* pairs);
/* [control-thread] -1 */
typedef int32_t (*PFN_Veldor_Webserver_SetAppHealth)(VeldorServerId id, const char* health);
/* [control-thread] null; a text it gave would be freed with Webserver_FreeString. */
typedef char* (*PFN_Veldor_Webserver_GetAppHealth)(VeldorServerId id);
typedef void (*PFN_Veldor_Webserver_FreeString)(char* text);

/* ---------------------------------------------------------------------------------------------
 * G8: tracing. The provider is the caller's 64-bit trace provider handle (on Windows the address
 * of its TraceLogging provider record); activity ids are 16 bytes, read during the call.
 * ------------------------------------------------------------------------------------------- */

/* [control-thread] Instances made from params afterwards trace through the provider, their events
 * nested under the activity. */
typedef void (*PFN_Veldor_SetInstanceTracing)(VeldorParams* params, uint64_t provider,
                                              const uint8_t* activity_id16);
/* [audio-thread] The activity of the chunks that follow (callers set it before each chunk). */
typedef void (*PFN_Veldor_SetInstanceTracingProcessActivity)(VeldorInstance* inst,
                                                             const uint8_t* activity_id16);

/* ---------------------------------------------------------------------------------------------
 * Converter objects (the manager's optional sub-group).
 * ------------------------------------------------------------------------------------------- */

/* [control-thread] A converter between `format` bytes and floats: `channels` interleaved channels
 * (1 or 2), `frames` frames a call, `reserved` 0; `mode` is passed through. Null when it cannot
 * convert for these values. Owned by the caller until FreeAudioConverter. */
typedef VeldorConverter* (*PFN_Veldor_GetAudioConverter)(int32_t format, int64_t channels, int64_t frames,
                                                         int64_t reserved, int32_t mode);
typedef void (*PFN_Veldor_FreeAudioConverter)(VeldorConverter* converter);
/* [audio-thread] One call's frames from bytes into floats, and back. */
typedef void (*PFN_Veldor_AudioConverter_From)(VeldorConverter* converter, const uint8_t* in, float* out);
typedef void (*PFN_Veldor_AudioConverter_To)(VeldorConverter* converter, const float* in, uint8_t* out);

/* ---------------------------------------------------------------------------------------------
 * The names, one list per group in binding order; X(name) is expanded once per function and
 * PFN_Veldor_##name is its type. G1 to G8 are the 68 of the service's table; the manager binds
 * the same names in its own groups and adds the converter group.
 * ------------------------------------------------------------------------------------------- */
#define VELDOR_G1_FUNCTIONS(X) \
    X(GetVersion)              \
    X(GetChunkSizeInFrames)    \
    X(GetChannelCount)         \
    X(GetAudioInputCount)      \
    X(GetAudioOutputCount)     \
    X(GetSampleRate)           \
    X(SetLoggerCallback)       \
    X(SetLogSeverity)          \
    X(NewParameters)           \
    X(FreeParameters)          \
    X(SetParameter)            \
    X(GetParameter)            \
    X(FreeParameterValue)      \
    X(InitProcess)             \
    X(InitProcess2)            \
    X(TerminateProcess)        \
    X(ExitProcess)             \
    X(StartUpdateThread)       \
    X(StopUpdateThread)        \
    X(WaitUpdateThreadReady)   \
    X(ProcessAudio)            \
    X(ProcessAudio_Planar)     \
    X(GetBufferIn)             \
    X(GetBufferOut)            \
    X(GetEstimatedDelay)       \
    X(GetFormatName)           \
    X(GetFormatFromName)       \
    X(GetBytesFromFormat)      \
    X(GetMaxPacketFrame)       \
    X(AddAudio)                \
    X(AddPadAudio)             \
    X(GetOutputCount)          \
    X(GetAudio)                \
    X(AudioConvertFrom)        \
    X(AudioConvertTo)          \
    X(StereoToMono)            \
    X(MonoToStereo)            \
    X(AudioMonoFromLiveStereo) \
    X(AudioMonoToLiveStereo)   \
    X(NewClient)               \
    X(DeleteClient)            \
    X(ProcessJson)             \
    X(FreeJsonAnswer)          \
    X(SaveState)

#define VELDOR_G2_FUNCTIONS(X) \
    X(Webserver_tcp)           \
    X(Webserver_tcp2)          \
    X(Webserver)               \
    X(Webserver_Stop)          \
    X(Webserver_Status)

#define VELDOR_G3_FUNCTIONS(X) \
    X(StereoToMono_Planar)     \
    X(MonoToStereo_Planar)

#define VELDOR_G4_FUNCTIONS(X)      \
    X(SetMetadata)                  \
    X(GetMetadataInfos)             \
    X(FreeMetadataInfos)            \
    X(SetPresetManager)             \
    X(PresetManager_InformChange)   \
    X(GetPossibleChunkSizeInFrames) \
    X(GetProcessChunkFrames)        \
    X(InitProcess3)

#define VELDOR_G5_FUNCTIONS(X) \
    X(NewBus)                  \
    X(FreeBus)                 \
    X(SetInstanceBus)

#define VELDOR_G6_FUNCTIONS(X) X(SetMetadataMulti)

#define VELDOR_G7_FUNCTIONS(X) \
    X(Webserver_SetAppHealth)  \
    X(Webserver_GetAppHealth)  \
    X(Webserver_FreeString)

#define VELDOR_G8_FUNCTIONS(X) \
    X(SetInstanceTracing)      \
    X(SetInstanceTracingProcessActivity)

#define VELDOR_CONVERTER_FUNCTIONS(X) \
    X(GetAudioConverter)              \
    X(FreeAudioConverter)             \
    X(AudioConverter_From)            \
    X(AudioConverter_To)

/* Every prefixed name, in the order of the lists above. */
#define VELDOR_FUNCTIONS(X) \
    VELDOR_G1_FUNCTIONS(X)  \
    VELDOR_G2_FUNCTIONS(X)  \
    VELDOR_G3_FUNCTIONS(X)  \
    VELDOR_G4_FUNCTIONS(X)  \
    VELDOR_G5_FUNCTIONS(X)  \
    VELDOR_G6_FUNCTIONS(X)  \
    VELDOR_G7_FUNCTIONS(X)  \
    VELDOR_G8_FUNCTIONS(X)  \
    VELDOR_CONVERTER_FUNCTIONS(X)

#define VELDOR_SERVICE_FUNCTION_COUNT 68
#define VELDOR_FUNCTION_COUNT 72

/* The unprefixed name of the record function. */
#define VELDOR_PROCESS_INFO_NAME "QUIRAL_GetProcessInfo"

#ifdef __cplusplus
} /* extern "C" */
#endif

#undef VELDOR_ABI_ASSERT

#endif /* VELDOR_VELDOR_ABI_H */
