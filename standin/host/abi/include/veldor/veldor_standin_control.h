/*
 * The test-control interface of the processing library stand-in: unprefixed exports beside the
 * library's own, which no binding resolves. State is per loaded copy of the library; every
 * function may be called from any thread.
 *
 * Settings (names and values are texts). Each is read once, at the first call into the library,
 * from the environment variable QUIRAL_VELDOR_STANDIN ("name=value;name=value") and can be changed
 * later with VeldorStandin_Set:
 *   sample_rate, channels, inputs, outputs  what the Get... functions answer (48000, 2, 1, 1)
 *   chunk_frames                            GetChunkSizeInFrames (64)
 *   ready_delay_ms                          the update loop becomes ready this long after it
 *                                           started its plug-ins (0); -1: never
 *   json_null                               1: ProcessJson answers null (0)
 *   metadata_odd                            1: GetMetadataInfos ends with a key without value (0)
 *
 * The call journal holds one line per call of a library function, each ended by '\n':
 *   <function> <instance or -> <arguments separated by one blank>
 * where the instance is the handle's value in hexadecimal ("0x..."), texts are quoted with the
 * control bytes, '"' and '\' escaped as in JSON, and activity ids are 32 hexadecimal digits. Audio
 * functions are not journaled, except SetInstanceTracingProcessActivity (its first 64 calls per
 * instance, written without a lock and listed after the other lines of their instance).
 */
#ifndef VELDOR_VELDOR_STANDIN_CONTROL_H
#define VELDOR_VELDOR_STANDIN_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0, -1 for an unknown name or a value that is no number. */
typedef int32_t (*PFN_VeldorStandin_Set)(const char* name, const char* value);
/* Copies at most capacity - 1 bytes of the journal and a zero; returns the full length. */
typedef uint32_t (*PFN_VeldorStandin_Journal)(char* buffer, uint32_t capacity);
typedef void (*PFN_VeldorStandin_ClearJournal)(void);
/* Sends one record per severity, all with `text`, through the log callback from a thread of the
 * library, whatever the severity set; returns once all were sent. */
typedef void (*PFN_VeldorStandin_SendLogs)(const int32_t* severities, uint32_t count, const char* text);

#define VELDOR_STANDIN_FUNCTIONS(X) \
    X(VeldorStandin_Set)            \
    X(VeldorStandin_Journal)        \
    X(VeldorStandin_ClearJournal)   \
    X(VeldorStandin_SendLogs)

/* The environment variable read at the first call. */
#define VELDOR_STANDIN_SETTINGS_VARIABLE "QUIRAL_VELDOR_STANDIN"

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELDOR_VELDOR_STANDIN_CONTROL_H */
