#ifndef TRESILWRAP_FAKE_CONTROL_ABI_H
#define TRESILWRAP_FAKE_CONTROL_ABI_H
/*
 * The test-control interface of the fake wrapper (exports beside the TresilWrap_ functions).
 * State is per loaded copy of the fake; every function may be called from any thread.
 * Function names in rules, scripts and the call log are the full exported names
 * ("TresilWrap_Initialize").
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How the fake hands audio back through the audio callback. */
enum {
    TRESILFAKE_ECHO = 0,    /* at once, inside AddAudioBuffer, the same samples (plus the offset) */
    TRESILFAKE_LATENCY = 1, /* on the embedder's own thread, each chunk once `value` more frames were added */
    TRESILFAKE_STALL = 2,   /* the next `value` chunks are dropped, then echo */
    TRESILFAKE_BURST = 3,   /* chunks are held until `value` are held, then all delivered in a row */
    TRESILFAKE_ODD = 4      /* echo re-cut into deliveries of `value` frames (the rest waits for more) */
};

/* Rules, scripts, policy, offset, channel list and log back to their start; delivered count 0. */
typedef void (*PFN_TresilFake_Reset)(void);
/* Call number `call` (1-based, counted per function since the reset) of `function` answers `code`:
 * only that call when `once` is not 0, else that call and every later one. */
typedef void (*PFN_TresilFake_SetResult)(const char* function, int32_t code, uint32_t call, int32_t once);
/* The channel list that the next GetChannelNameIDList hands out (copied). */
typedef void (*PFN_TresilFake_SetChannelList)(uint32_t count, const char* const* names, const uint64_t* ids);
/* An event emitted once, on the caller's thread, inside the next call of `function`. */
typedef void (*PFN_TresilFake_ScriptEvent)(const char* function, int32_t kind, int32_t code,
                                           const char* text);
/* Emits an event now on the caller's thread to `handle` (0: the newest embedder); 4 when unknown. */
typedef int32_t (*PFN_TresilFake_EmitEvent)(uint64_t handle, int32_t kind, int32_t code, const char* text);
typedef void (*PFN_TresilFake_SetAudioPolicy)(int32_t policy, uint32_t value);
/* Added to every sample handed back (wrapping), so that returned audio can be told from its input. */
typedef void (*PFN_TresilFake_SetSampleOffset)(int32_t offset);
/* The call log since the reset, one "<name> <arguments>" line per call, each ended by '\n'.
 * Copies at most capacity - 1 bytes and a zero; returns the full length. */
typedef uint32_t (*PFN_TresilFake_CallLog)(char* buffer, uint32_t capacity);
typedef void (*PFN_TresilFake_ClearCallLog)(void);
typedef uint32_t (*PFN_TresilFake_CallCount)(const char* function);
/* Embedders created and not destroyed. */
typedef uint32_t (*PFN_TresilFake_LiveEmbedders)(void);
/* Frames handed back since the reset. */
typedef uint64_t (*PFN_TresilFake_DeliveredFrames)(void);
/* 1 as soon as at least `frames` were handed back, 0 after `timeout_ms` without. */
typedef int32_t (*PFN_TresilFake_WaitDelivered)(uint64_t frames, uint32_t timeout_ms);

#define TRESILFAKE_FUNCTIONS(X)   \
    X(TresilFake_Reset)           \
    X(TresilFake_SetResult)       \
    X(TresilFake_SetChannelList)  \
    X(TresilFake_ScriptEvent)     \
    X(TresilFake_EmitEvent)       \
    X(TresilFake_SetAudioPolicy)  \
    X(TresilFake_SetSampleOffset) \
    X(TresilFake_CallLog)         \
    X(TresilFake_ClearCallLog)    \
    X(TresilFake_CallCount)       \
    X(TresilFake_LiveEmbedders)   \
    X(TresilFake_DeliveredFrames) \
    X(TresilFake_WaitDelivered)

#ifdef __cplusplus
}
#endif

#endif
