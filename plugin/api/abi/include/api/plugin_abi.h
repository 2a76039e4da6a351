/*
 * Binary interface between the watermark plug-in library and the audio processing library that
 * loads it (the host). Shared by the plug-in and the stand-in host; a C header so that both sides
 * see one layout. Little-endian x86-64: every offset and size below is fixed and asserted.
 *
 * Texts are UTF-8 and NUL-terminated unless typed char16_t (UTF-16, NUL-terminated).
 * Thread tags: [any-thread] may come from any host thread; [audio-thread] the host's audio
 * thread, no allocation, no waiting lock, no host call; [control-thread] any host thread except
 * the audio thread; [host-thread] a thread of the host's choice (callbacks).
 */
#ifndef QUIRAL_API_PLUGIN_ABI_H
#define QUIRAL_API_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define QUIRAL_ABI_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define QUIRAL_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------------------------
 * Opaque handles handed to the host. Never defined on the host side; the plug-in casts them.
 * ------------------------------------------------------------------------------------------- */
typedef struct QuiralParams QuiralParams;     /* a parameters object; NewParameters/FreeParameters */
typedef struct QuiralInstance QuiralInstance; /* one processing instance; CreateInstance3/DeleteInstance */
typedef struct QuiralClient QuiralClient;     /* one JSON client of an instance; NewClient/DeleteClient */

/* A handle that a host service entry created. Opaque to the plug-in; null means "none". */
typedef void* QuiralHostHandle;

typedef struct HostInfo HostInfo;

/* ---------------------------------------------------------------------------------------------
 * Records and lists that cross the interface.
 * ------------------------------------------------------------------------------------------- */

/* One pair of SetMetadataMulti's array; the array ends with a pair whose Key is null.
 * Owned by the host; the plug-in copies what it keeps. */
typedef struct QuiralMetadataPair {
    const char* Key;
    const char* Value;
} QuiralMetadataPair;
QUIRAL_ABI_ASSERT(sizeof(QuiralMetadataPair) == 16, "QuiralMetadataPair is two pointers");

/* One auxiliary audio output (GetAuxOutputInfos). The list is an array of pointers to these,
 * ended by a null pointer. Id and Name are allocated by the plug-in with the C runtime; the whole
 * list is freed only through FreeAuxOutputInfos. Buffer stays owned by the plug-in. */
typedef struct AuxOutputInfo {
    char* Id;
    char* Name;
    int32_t SampleRate;
    int32_t ChannelCount;
    float* Buffer;
} AuxOutputInfo;
QUIRAL_ABI_ASSERT(sizeof(AuxOutputInfo) == 32, "AuxOutputInfo is 32 bytes");
QUIRAL_ABI_ASSERT(offsetof(AuxOutputInfo, Name) == 8, "AuxOutputInfo.Name");
QUIRAL_ABI_ASSERT(offsetof(AuxOutputInfo, SampleRate) == 16, "AuxOutputInfo.SampleRate");
QUIRAL_ABI_ASSERT(offsetof(AuxOutputInfo, ChannelCount) == 20, "AuxOutputInfo.ChannelCount");
QUIRAL_ABI_ASSERT(offsetof(AuxOutputInfo, Buffer) == 24, "AuxOutputInfo.Buffer");

/* ---------------------------------------------------------------------------------------------
 * Callbacks the host hands to the plug-in.
 * ------------------------------------------------------------------------------------------- */

/* [any-thread] One log record: severity 0..10 (1 FATAL .. 10 DEBUG) and a UTF-8 text that the
 * plug-in owns for the duration of the call. Calls are serialised by the plug-in. */
typedef void (*QuiralHostLogCallback)(int32_t severity, const char* text);

/* Preset-manager callbacks (SetPresetManager). Every callback receives the host's user data as
 * its last argument. Names are UTF-16, owned by the caller for the duration of the call.
 * [any-thread] each, possibly several at once: the host must allow concurrent calls. */
/* A NUL-terminated UTF-8 copy of the preset, allocated with the C runtime's malloc, or null when
 * the store has no such preset. Released through QuiralPresetFreeFn. */
typedef char* (*QuiralPresetReadFn)(const char16_t* name, void* user);
/* Releases a text from QuiralPresetReadFn. May be null in SetPresetManager. */
typedef void (*QuiralPresetFreeFn)(char* text, void* user);
/* Stores the UTF-8 text under the name: 0 on success, -1 on error. */
typedef int32_t (*QuiralPresetWriteFn)(const char16_t* name, const char* text, void* user);
/* 0 when the store has the name, -1 otherwise. */
typedef int32_t (*QuiralPresetExistsFn)(const char16_t* name, void* user);
/* A newly allocated array of n + 1 pointers: n allocated names, then null. Never null itself.
 * Released through QuiralPresetFreeListFn. */
typedef char16_t** (*QuiralPresetListFn)(void* user);
/* Releases every name of the array up to the null entry, then the array. */
typedef void (*QuiralPresetFreeListFn)(char16_t** names, void* user);
/* 0 on success, -1 on error. */
typedef int32_t (*QuiralPresetRemoveFn)(const char16_t* name, void* user);
/* 0 on success, -1 on error. */
typedef int32_t (*QuiralPresetRenameFn)(const char16_t* old_name, const char16_t* new_name, void* user);

/* ---------------------------------------------------------------------------------------------
 * PluginFunctionTable: 47 entries, slot n at descriptor offset 0x38 + 8n.
 * "guarded" entries catch every exception and answer their neutral result.
 * ------------------------------------------------------------------------------------------- */

/* Slots 28 and 45 keep their position; they point to a function that does nothing. */
typedef void (*QuiralReservedEntry)(void);

typedef struct PluginFunctionTable {
    /* 0 [control-thread] Reference-counted library set-up: 1 ready, 0 failed (stored for later calls). */
    int32_t (*StaticInit)(void);
    /* 1 [control-thread] Drops one StaticInit reference; unloads nothing. */
    void (*StaticExit)(void);
    /* 2 [control-thread] 1 when the host record is accepted, 0 otherwise. The record stays the host's. */
    int32_t (*CheckCompatibility)(const HostInfo* host);
    /* 3 [control-thread] Sets (or with null, clears) the host log callback. */
    void (*SetLoggerCallback)(QuiralHostLogCallback callback);
    /* 4 [any-thread] Maximum severity of both plug-in loggers. */
    void (*SetLogSeverity)(int32_t severity);
    /* 5 [control-thread] A new empty parameters object, owned by the host until FreeParameters; null on
     * failure. */
    QuiralParams* (*NewParameters)(void);
    /* 6 [control-thread] Frees a parameters object; null is ignored. Instances made from it keep their
     * copies. */
    void (*FreeParameters)(QuiralParams* params);
    /* 7 [any-thread] Stores value under key (both copied). */
    void (*SetParameter)(QuiralParams* params, const char* key, const char* value);
    /* 8 [any-thread] A malloc'ed copy of the key's value ("" when missing), freed with FreeParameterValue;
     * null on failure. */
    char* (*GetParameter)(QuiralParams* params, const char* key);
    /* 9 [any-thread] Frees a text from GetParameter; null is ignored. */
    void (*FreeParameterValue)(char* text);
    /* 10 [control-thread] CreateInstance3 with 64 frames per chunk. */
    QuiralInstance* (*CreateInstance)(const HostInfo* host, const char* text1, const char* text2,
                                      const char* text3, const char* text4, const char16_t* storage_path,
                                      QuiralParams* params);
    /* 11 [control-thread] Terminates the instance's processing: its result, -1 on failure. */
    int32_t (*TerminateInstance)(QuiralInstance* inst);
    /* 12 [control-thread] Destroys the instance; the handle is invalid afterwards. */
    void (*DeleteInstance)(QuiralInstance* inst);
    /* 13 [control-thread] Sets a metadata value; a null value removes the key. Texts are copied. */
    void (*SetMetadata)(QuiralInstance* inst, const char* key, const char* value);
    /* 14 [control-thread] A list of text pointers (pairs, then one null), owned by the plug-in until
     * FreeMetadataInfos; null when there is none. */
    char** (*GetMetadataInfos)(QuiralInstance* inst);
    /* 15 [control-thread] Frees a list from GetMetadataInfos; null is ignored. */
    void (*FreeMetadataInfos)(QuiralInstance* inst, char** list);
    /* 16 [control-thread] Starts the background work; host_context becomes the first argument of
     * every HostInfo service entry that takes one. */
    void (*StartUpdate)(QuiralInstance* inst, void* host_context);
    /* 17 [control-thread] Stops the background work. */
    void (*StopUpdate)(QuiralInstance* inst);
    /* 18 [any-thread] Always 3. */
    int32_t (*GetPluginFlags)(void);
    /* 19 [audio-thread] One chunk: interleaved stereo float frames, both buffers 64-byte aligned,
     * owned by the host. No allocation, no waiting lock. */
    void (*ProcessAudio)(QuiralInstance* inst, const float* input, float* output);
    /* 20 [control-thread] Delay in frames at 48000 Hz. */
    int32_t (*GetEstimatedDelay)(QuiralInstance* inst);
    /* 21 [control-thread] A new JSON client, owned by the host until DeleteClient; must not outlive inst. */
    QuiralClient* (*NewClient)(QuiralInstance* inst);
    /* 22 [control-thread] Destroys the client. */
    void (*DeleteClient)(QuiralClient* client);
    /* 23 [control-thread] Runs one JSON command: a malloc'ed answer freed with FreeJsonAnswer, or
     * null. *changed (when not null) receives 1 when settings changed, else 0. */
    char* (*ProcessJson)(QuiralClient* client, const char* json, int32_t* changed);
    /* 24 [any-thread] Frees an answer of ProcessJson; null is ignored. */
    void (*FreeJsonAnswer)(char* answer);
    /* 25 [control-thread] Loads the instance's stored state. */
    int32_t (*LoadState)(QuiralInstance* inst);
    /* 26 [control-thread] Saves the instance's state. */
    int32_t (*SaveState)(QuiralInstance* inst);
    /* 27 [any-thread] The static processing description; never freed by the host. */
    const char* (*GetVarsXML)(void);
    /* 28 reserved */
    QuiralReservedEntry Reserved28;
    /* 29 [control-thread] A new instance, owned by the host until DeleteInstance, or null. text1: the
     * host's name of the processing chain; text2: the instance's name (required); text3: the name of
     * the audio device the chain serves; text4: the host's unique id of the instance. The plug-in
     * reads only text2 and keeps none of them.
     * storage_path may be null or empty. The host record must outlive the instance. */
    QuiralInstance* (*CreateInstance3)(const HostInfo* host, const char* text1, const char* text2,
                                       const char* text3, const char* text4, const char16_t* storage_path,
                                       QuiralParams* params, uint32_t frames_per_chunk);
    /* 30 [any-thread] Static list of accepted frames per chunk, ended by 0. */
    const int32_t* (*GetPossibleChunkSizeInFrames)(void);
    /* 31 [any-thread] The instance's frames per chunk. */
    int32_t (*GetProcessChunkFrames)(QuiralInstance* inst);
    /* 32 [control-thread] Attaches the host's preset manager to params. The callbacks and user data
     * must stay valid while any instance made from params lives. read_only != 0 makes it read-only. */
    void (*SetPresetManager)(QuiralParams* params, const char* folder_name, QuiralPresetReadFn read,
                             QuiralPresetFreeFn free_text, QuiralPresetWriteFn write,
                             QuiralPresetExistsFn exists, QuiralPresetListFn list,
                             QuiralPresetFreeListFn free_list, QuiralPresetRemoveFn remove,
                             QuiralPresetRenameFn rename, int32_t read_only, void* user);
    /* 33 [control-thread] Sets several metadata values; pairs end with a null Key; first value wins. */
    void (*SetMetadataMulti)(QuiralInstance* inst, const QuiralMetadataPair* pairs);
    /* 34 [any-thread] 1 while the instance is operating, else 0 (also for null). */
    int32_t (*IsOperating)(QuiralInstance* inst);
    /* 35 [control-thread] Releases what StartUpdate took from the host. */
    void (*TerminateUpdate)(QuiralInstance* inst);
    /* 36 [control-thread] The host's 64-bit trace provider handle. */
    void (*SetTracing)(QuiralInstance* inst, uint64_t provider);
    /* 37 [control-thread] 16-byte activity id (read at once, required even for a null inst). */
    void (*SetTracingProcessActivity)(QuiralInstance* inst, const uint8_t* activity_id16);
    /* 38 [control-thread] 16-byte activity id (read at once, required even for a null inst). */
    void (*SetTracingOtherActivity)(QuiralInstance* inst, const uint8_t* activity_id16);
    /* 39 [control-thread] Array of AuxOutputInfo pointers ended by null, freed with FreeAuxOutputInfos; null
     * when none. */
    AuxOutputInfo** (*GetAuxOutputInfos)(QuiralInstance* inst);
    /* 40 [control-thread] Frees a list from GetAuxOutputInfos; null is ignored. */
    void (*FreeAuxOutputInfos)(QuiralInstance* inst, AuxOutputInfo** list);
    /* 41 [control-thread] 0 when found and switched, 1 when no output has the id, -1 on failure. */
    int32_t (*ActivateAuxiliaryAudioID)(QuiralInstance* inst, const char* id, int32_t on);
    /* 42 [control-thread] 1 when the output is active, else 0. */
    int32_t (*IsActivatedAuxiliaryAudioID)(QuiralInstance* inst, const char* id);
    /* 43 [control-thread] The output's delay in frames at 48000 Hz. */
    int32_t (*GetEstimatedDelayAuxiliaryAudioID)(QuiralInstance* inst, const char* id);
    /* 44 [any-thread] The static processing description (same text as GetVarsXML). */
    const char* (*GetVarsXMLInst)(QuiralInstance* inst);
    /* 45 reserved */
    QuiralReservedEntry Reserved45;
    /* 46 [control-thread] Forces a plug-in state (0 = not forced): the processing's answer. */
    int32_t (*ForcePluginState)(QuiralInstance* inst, uint32_t state);
} PluginFunctionTable;

#define QUIRAL_TABLE_SLOT(field, n) \
    QUIRAL_ABI_ASSERT(offsetof(PluginFunctionTable, field) == 8 * (n), "table slot " #n)
QUIRAL_TABLE_SLOT(StaticInit, 0);
QUIRAL_TABLE_SLOT(StaticExit, 1);
QUIRAL_TABLE_SLOT(CheckCompatibility, 2);
QUIRAL_TABLE_SLOT(SetLoggerCallback, 3);
QUIRAL_TABLE_SLOT(SetLogSeverity, 4);
QUIRAL_TABLE_SLOT(NewParameters, 5);
QUIRAL_TABLE_SLOT(FreeParameters, 6);
QUIRAL_TABLE_SLOT(SetParameter, 7);
QUIRAL_TABLE_SLOT(GetParameter, 8);
QUIRAL_TABLE_SLOT(FreeParameterValue, 9);
QUIRAL_TABLE_SLOT(CreateInstance, 10);
QUIRAL_TABLE_SLOT(TerminateInstance, 11);
QUIRAL_TABLE_SLOT(DeleteInstance, 12);
QUIRAL_TABLE_SLOT(SetMetadata, 13);
QUIRAL_TABLE_SLOT(GetMetadataInfos, 14);
QUIRAL_TABLE_SLOT(FreeMetadataInfos, 15);
QUIRAL_TABLE_SLOT(StartUpdate, 16);
QUIRAL_TABLE_SLOT(StopUpdate, 17);
QUIRAL_TABLE_SLOT(GetPluginFlags, 18);
QUIRAL_TABLE_SLOT(ProcessAudio, 19);
QUIRAL_TABLE_SLOT(GetEstimatedDelay, 20);
QUIRAL_TABLE_SLOT(NewClient, 21);
QUIRAL_TABLE_SLOT(DeleteClient, 22);
QUIRAL_TABLE_SLOT(ProcessJson, 23);
QUIRAL_TABLE_SLOT(FreeJsonAnswer, 24);
QUIRAL_TABLE_SLOT(LoadState, 25);
QUIRAL_TABLE_SLOT(SaveState, 26);
QUIRAL_TABLE_SLOT(GetVarsXML, 27);
QUIRAL_TABLE_SLOT(Reserved28, 28);
QUIRAL_TABLE_SLOT(CreateInstance3, 29);
QUIRAL_TABLE_SLOT(GetPossibleChunkSizeInFrames, 30);
QUIRAL_TABLE_SLOT(GetProcessChunkFrames, 31);
QUIRAL_TABLE_SLOT(SetPresetManager, 32);
QUIRAL_TABLE_SLOT(SetMetadataMulti, 33);
QUIRAL_TABLE_SLOT(IsOperating, 34);
QUIRAL_TABLE_SLOT(TerminateUpdate, 35);
QUIRAL_TABLE_SLOT(SetTracing, 36);
QUIRAL_TABLE_SLOT(SetTracingProcessActivity, 37);
QUIRAL_TABLE_SLOT(SetTracingOtherActivity, 38);
QUIRAL_TABLE_SLOT(GetAuxOutputInfos, 39);
QUIRAL_TABLE_SLOT(FreeAuxOutputInfos, 40);
QUIRAL_TABLE_SLOT(ActivateAuxiliaryAudioID, 41);
QUIRAL_TABLE_SLOT(IsActivatedAuxiliaryAudioID, 42);
QUIRAL_TABLE_SLOT(GetEstimatedDelayAuxiliaryAudioID, 43);
QUIRAL_TABLE_SLOT(GetVarsXMLInst, 44);
QUIRAL_TABLE_SLOT(Reserved45, 45);
QUIRAL_TABLE_SLOT(ForcePluginState, 46);
#undef QUIRAL_TABLE_SLOT
QUIRAL_ABI_ASSERT(sizeof(PluginFunctionTable) == 47 * 8, "47 entries of 8 bytes");

/* ---------------------------------------------------------------------------------------------
 * PluginDescriptor: one static record of 432 bytes, constant after load, read without locks.
 * ------------------------------------------------------------------------------------------- */
typedef struct PluginDescriptor {
    uint32_t StructSize;        /* 432 */
    uint8_t ApiVersion;         /* 9 */
    uint8_t InsertPosition;     /* 4 */
    uint16_t Flags;             /* 3 */
    const char* NameText;       /* static UTF-8 */
    uint32_t VersionNumber;     /* major << 24 | minor << 16 | patch */
    uint32_t Padding14;         /* 0 */
    const char* Version;        /* static */
    uint32_t ChunkSizeInFrames; /* frames per chunk of CreateInstance */
    uint32_t ChannelCount;
    uint32_t AudioInputCount;
    uint32_t AudioOutputCount;
    uint32_t SampleRate;
    uint32_t Padding34; /* 0 */
    PluginFunctionTable Functions;
} PluginDescriptor;

QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, StructSize) == 0x00, "StructSize");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, ApiVersion) == 0x04, "ApiVersion");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, InsertPosition) == 0x05, "InsertPosition");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, Flags) == 0x06, "Flags");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, NameText) == 0x08, "NameText");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, VersionNumber) == 0x10, "VersionNumber");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, Padding14) == 0x14, "Padding14");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, Version) == 0x18, "Version");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, ChunkSizeInFrames) == 0x20, "ChunkSizeInFrames");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, ChannelCount) == 0x24, "ChannelCount");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, AudioInputCount) == 0x28, "AudioInputCount");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, AudioOutputCount) == 0x2C, "AudioOutputCount");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, SampleRate) == 0x30, "SampleRate");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, Padding34) == 0x34, "Padding34");
QUIRAL_ABI_ASSERT(offsetof(PluginDescriptor, Functions) == 0x38, "PluginFunctionTable");
QUIRAL_ABI_ASSERT(sizeof(PluginDescriptor) == 432, "PluginDescriptor is 432 bytes");

/* ---------------------------------------------------------------------------------------------
 * Callbacks the plug-in hands to the host's service entries. ctx is the plug-in object given at
 * create/start time; the host passes it back unchanged. [host-thread] each; the host calls no
 * callback for a ctx after the matching destroy entry has returned. Data pointers are the host's,
 * valid for the duration of the call.
 * ------------------------------------------------------------------------------------------- */
typedef void (*QuiralTimerCb)(void* ctx);
typedef void (*QuiralManualCb)(void* ctx);
/* kind: the change-action code 1 added, 2 removed, 3 modified, 4 renamed from, 5 renamed to;
 * path: UTF-16, relative to the watched folder, or null. */
typedef void (*QuiralFsCb)(void* ctx, int32_t kind, const char16_t* path);
/* success != 0 on success; data/size the file's bytes (data may be null); message may be null. */
typedef void (*QuiralFileReadCb)(void* ctx, int32_t success, const char* data, size_t size,
                                 const char* message);
/* status: the host's request status (see http_request / http_request2); http_status the HTTP code;
 * headers: name, value, name, value, ..., null (may be null); body/size the body (body may be
 * null); error may be null. */
typedef void (*QuiralHttpCb)(void* ctx, int32_t status, int32_t http_status, const char* const* headers,
                             const char* body, size_t size, const char* error);
/* An accepted connection: the host's two pointer-sized values and a 32-bit value, passed to the
 * plug-in's accept function unchanged; the function's result goes back to the host (0 refuses). */
typedef int32_t (*QuiralServerAcceptCb)(void* ctx, intptr_t a, intptr_t b, int32_t c);
/* A server error: two 32-bit values and a text of size bytes (text may be null). */
typedef void (*QuiralServerErrorCb)(void* ctx, int32_t x, int32_t y, const char* text, size_t size);
/* An event of an event socket: a kind and size bytes of data (data may be null). */
typedef void (*QuiralEventSockCb)(void* ctx, int32_t kind, const char* data, size_t size);

/* ---------------------------------------------------------------------------------------------
 * HostInfo: the host's record. It belongs to the host and must outlive every instance created
 * with it. At least 0x170 bytes. "user" is the host context that the plug-in received in
 * StartUpdate. "Aux" entries pass one pointer-sized value of the caller unchanged; the plug-in
 * gives them no meaning. Every entry is [any-thread] unless noted, and must not call back into
 * the plug-in synchronously except where noted.
 * ------------------------------------------------------------------------------------------- */
struct HostInfo {
    uint32_t StructSize; /* 0x00 bytes of the record the host filled */
    uint8_t
        InfoVersion; /* 0x04 VarsCompatibility exists from 5; http_request2 above 5; fileread_aux2 above 6 */
    uint8_t HostFamily;      /* 0x05 1, 3 and 4 are accepted */
    uint16_t Reserved06;     /* 0x06 */
    const char* HostName;    /* 0x08 the host's name, static, may be null */
    const char* HostVersion; /* 0x10 the host's version text, static, may be null */
    void* Reserved18[4];     /* 0x18 */

    /* 0x38 host-defined call: (user, a, b, c) -> answer, both passed unchanged. */
    intptr_t (*service_call1)(void* user, intptr_t a, intptr_t b, intptr_t c);
    /* 0x40 host-defined call, as service_call1. */
    intptr_t (*service_call2)(void* user, intptr_t a, intptr_t b, intptr_t c);

    /* 0x48 A timer. periodic: 1 fires repeatedly until destroyed, 0 once per start. Fires cb(ctx)
     * on a host thread. Null when the host cannot create one. */
    QuiralHostHandle (*timer_create)(void* user, int32_t periodic, QuiralTimerCb cb, void* ctx);
    /* 0x50 No callback for the timer after this returns; must not be called from the timer's own callback. */
    void (*timer_destroy)(QuiralHostHandle timer);
    /* 0x58 (Re)starts the timer with its interval in milliseconds. */
    void (*timer_start)(QuiralHostHandle timer, int32_t interval_ms);
    /* 0x60 -> non-zero counts as true */
    int32_t (*timer_aux1)(QuiralHostHandle timer, intptr_t value);
    /* 0x68 */
    void (*timer_aux2)(QuiralHostHandle timer, intptr_t value);

    /* 0x70 A manual event: every trigger makes the host call cb(ctx) once on a host thread (triggers
     * while a call is pending may merge). */
    QuiralHostHandle (*manual_create)(void* user, QuiralManualCb cb, void* ctx);
    /* 0x78 No callback after this returns; must not be called from the event's own callback. */
    void (*manual_destroy)(QuiralHostHandle event);
    /* 0x80 Asks for one callback; never calls it synchronously. */
    void (*manual_trigger)(QuiralHostHandle event);
    /* 0x88 -> non-zero counts as true */
    int32_t (*manual_aux1)(QuiralHostHandle event, intptr_t value);

    /* 0x90 An HTTP client. */
    QuiralHostHandle (*http_create)(void* user);
    /* 0x98 Answers every request in flight with a failure before it returns; none after. */
    void (*http_destroy)(QuiralHostHandle client);
    /* 0xA0 */
    void (*http_aux1)(QuiralHostHandle client, intptr_t value);
    /* 0xA8 Starts a request; answers exactly once through cb(ctx, ...) with status 0 = failed,
     * anything else = done. headers: name, value, ..., null; copied by the host before it returns. */
    void (*http_request)(QuiralHostHandle client, const char* method, const char* url,
                         const char* const* headers, QuiralHttpCb cb, void* ctx);

    /* 0xB0 Older watch without recursion flag (watches the folder's subtree). path UTF-16. */
    QuiralHostHandle (*fswatch_create)(void* user, const char16_t* path, QuiralFsCb cb, void* ctx);
    /* 0xB8 No callback after this returns. */
    void (*fswatch_destroy)(QuiralHostHandle watch);
    /* 0xC0 Watch of a folder; recurse 1 includes its subtree. */
    QuiralHostHandle (*fswatch_create2)(void* user, const char16_t* path, int32_t recurse, QuiralFsCb cb,
                                        void* ctx);

    /* 0xC8 An asynchronous file reader. */
    QuiralHostHandle (*fileread_create)(void* user);
    /* 0xD0 Answers a read in flight with a failure before it returns; none after. */
    void (*fileread_destroy)(QuiralHostHandle reader);
    /* 0xD8 Reads the whole file at the UTF-8 path; answers exactly once through cb(ctx, ...). */
    void (*fileread_start)(QuiralHostHandle reader, const char* path, QuiralFileReadCb cb, void* ctx);
    /* 0xE0 two texts, copied by the host */
    void (*fileread_aux1)(QuiralHostHandle reader, const char* text_a, const char* text_b);

    /* 0xE8 A server that accepts connections. */
    QuiralHostHandle (*server_create)(void* user);
    /* 0xF0 No callback after this returns. */
    void (*server_destroy)(QuiralHostHandle server);
    /* 0xF8 -> non-zero counts as true */
    int32_t (*server_aux1)(QuiralHostHandle server, intptr_t value);
    /* 0x100 Listens on a socket address (sockaddr_in or sockaddr_in6 bytes, Windows family numbers
     * 2 and 23): non-zero on success. */
    int32_t (*server_listen)(QuiralHostHandle server, const void* address, int32_t address_size,
                             QuiralServerAcceptCb accept_cb, QuiralServerErrorCb error_cb, void* ctx);
    /* 0x108 */
    void (*server_aux2)(QuiralHostHandle server, intptr_t value);

    /* 0x110 An event socket. */
    QuiralHostHandle (*eventsock_create)(void* user);
    /* 0x118 No callback after this returns. */
    void (*eventsock_destroy)(QuiralHostHandle sock);
    /* 0x120 -> non-zero counts as true */
    int32_t (*eventsock_aux1)(QuiralHostHandle sock, intptr_t value);
    /* 0x128 Opens the socket with the host's two values, passed unchanged. */
    void (*eventsock_open)(QuiralHostHandle sock, int64_t value1, int32_t value2, QuiralEventSockCb cb,
                           void* ctx);
    /* 0x130 Sends size bytes of data (copied by the host). */
    void (*eventsock_send)(QuiralHostHandle sock, const char* data, size_t size);
    /* 0x138 */
    void (*eventsock_aux2)(QuiralHostHandle sock, intptr_t value);

    /* 0x140 two texts, copied by the host */
    void (*http_aux2)(QuiralHostHandle client, const char* text_a, const char* text_b);
    /* 0x148 Listens on a port: flags bit 0 IPv4, bit 1 IPv6, bit 2 loopback only; addresses: texts
     * ended by null, or null for all of the flags' addresses. Non-zero on success. */
    int32_t (*server_listen2)(QuiralHostHandle server, uint16_t port, uint32_t flags,
                              const char* const* addresses, QuiralServerAcceptCb accept_cb,
                              QuiralServerErrorCb error_cb, void* ctx);
    /* 0x150 */
    void (*http_aux3)(QuiralHostHandle client, intptr_t value);

    /* 0x158 Compatibility level of the host's settings handling (from InfoVersion 5). */
    int32_t VarsCompatibility;
    uint32_t Reserved15C;

    /* 0x160 As http_request; answers with status 0 = done, 2 = cancelled, anything else = failed.
     * Used from InfoVersion 6. */
    void (*http_request2)(QuiralHostHandle client, const char* method, const char* url,
                          const char* const* headers, QuiralHttpCb cb, void* ctx);
    /* 0x168 flag 0 or 1. Used from InfoVersion 7. */
    void (*fileread_aux2)(QuiralHostHandle reader, int32_t flag);
};

QUIRAL_ABI_ASSERT(offsetof(HostInfo, StructSize) == 0x00, "HostInfo.StructSize");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, InfoVersion) == 0x04, "HostInfo.InfoVersion");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, HostFamily) == 0x05, "HostInfo.HostFamily");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, HostName) == 0x08, "HostInfo.HostName");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, HostVersion) == 0x10, "HostInfo.HostVersion");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, Reserved18) == 0x18, "HostInfo.Reserved18");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, service_call1) == 0x38, "service_call1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, service_call2) == 0x40, "service_call2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, timer_create) == 0x48, "timer_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, timer_destroy) == 0x50, "timer_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, timer_start) == 0x58, "timer_start");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, timer_aux1) == 0x60, "timer_aux1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, timer_aux2) == 0x68, "timer_aux2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, manual_create) == 0x70, "manual_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, manual_destroy) == 0x78, "manual_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, manual_trigger) == 0x80, "manual_trigger");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, manual_aux1) == 0x88, "manual_aux1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_create) == 0x90, "http_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_destroy) == 0x98, "http_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_aux1) == 0xA0, "http_aux1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_request) == 0xA8, "http_request");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fswatch_create) == 0xB0, "fswatch_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fswatch_destroy) == 0xB8, "fswatch_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fswatch_create2) == 0xC0, "fswatch_create2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fileread_create) == 0xC8, "fileread_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fileread_destroy) == 0xD0, "fileread_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fileread_start) == 0xD8, "fileread_start");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fileread_aux1) == 0xE0, "fileread_aux1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, server_create) == 0xE8, "server_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, server_destroy) == 0xF0, "server_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, server_aux1) == 0xF8, "server_aux1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, server_listen) == 0x100, "server_listen");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, server_aux2) == 0x108, "server_aux2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, eventsock_create) == 0x110, "eventsock_create");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, eventsock_destroy) == 0x118, "eventsock_destroy");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, eventsock_aux1) == 0x120, "eventsock_aux1");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, eventsock_open) == 0x128, "eventsock_open");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, eventsock_send) == 0x130, "eventsock_send");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, eventsock_aux2) == 0x138, "eventsock_aux2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_aux2) == 0x140, "http_aux2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, server_listen2) == 0x148, "server_listen2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_aux3) == 0x150, "http_aux3");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, VarsCompatibility) == 0x158, "VarsCompatibility");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, http_request2) == 0x160, "http_request2");
QUIRAL_ABI_ASSERT(offsetof(HostInfo, fileread_aux2) == 0x168, "fileread_aux2");
QUIRAL_ABI_ASSERT(sizeof(HostInfo) == 0x170, "HostInfo is 0x170 bytes");

/* ---------------------------------------------------------------------------------------------
 * Exports of the plug-in library (undecorated names, no arguments). None of them initialises
 * anything: the manager may call them without StaticInit. [any-thread]
 * ------------------------------------------------------------------------------------------- */
typedef const PluginDescriptor* (*QuiralPluginInitFn)(void); /* QUIRAL_Plugin_Init: same address every call */
typedef const char* (*QuiralPluginTextFn)(void); /* QUIRAL_Plugin_GetName, QUIRAL_Plugin_GetVersion */
typedef int32_t (*QuiralPluginNumberFn)(void);   /* the seven other getters */

#define QUIRAL_PLUGIN_EXPORT_INIT "QUIRAL_Plugin_Init"

#ifdef __cplusplus
}
#endif

#endif /* QUIRAL_API_PLUGIN_ABI_H */
