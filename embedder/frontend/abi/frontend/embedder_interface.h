#pragma once
// The embedder object as the caller sees it: abstract classes whose slot order is fixed, and the
// library's six exports. Every call returns a REZUVEVA_Error and reports a refusal twice: as the
// result and as an error message to the caller's listener.
//
// Threads: [caller-thread] every call on one embedder from one thread at a time; the listener
// receives audio on the embedder's output thread and messages on any of its threads.
// Ownership: the factory's object is the caller's until it hands it to the destroy function; the
// parameters object and the channel arrays belong to the embedder.

#include <cstdint>
#include <type_traits>

#include "frontend/error_codes.h"

// The build's export list decides what leaves the library; on ELF the names must also be visible.
// The header is handed to outside callers on its own, so it spells the rule itself instead of
// taking our platform layer's PLATFORM_C_EXPORT (which is extern "C" as well; the twins are C++).
#ifdef _WIN32
#define TRESIL_EMBEDDER_EXPORT
#else
#define TRESIL_EMBEDDER_EXPORT __attribute__((visibility("default")))
#endif

namespace TresilMedia {

class IAudioEmbedder {
  public:
    // Audio format of the embedder; the values are read by the next Initialize.
    class IAudioEmbedderParameters {
      public:
        virtual ~IAudioEmbedderParameters() = default;
        // 16, 24 or 32; any other value answers 25 without a message.
        virtual REZUVEVA_Error SetBitsPerSample(int32_t bits) = 0;
        // 1 or more; 0 or less answers 26 without a message.
        virtual REZUVEVA_Error SetChannels(int32_t channels) = 0;
    };

    virtual ~IAudioEmbedder() = default;
    virtual REZUVEVA_Error Initialize() = 0;
    // Reserved: leaves its argument untouched and answers 10 on this embedder.
    virtual REZUVEVA_Error Reserved(void* argument) = 0;
    virtual REZUVEVA_Error Finalize() = 0;
    // Interleaved PCM (2-byte samples for 16 bits, 4-byte containers above); the watermarked audio
    // comes back later through the listener's OnAudioData with the same stamp.
    virtual REZUVEVA_Error AddAudioBuffer(const void* data, int32_t bytes, int64_t stamp) = 0;
    // Asks for input and output record files in folder at every later Initialize.
    virtual REZUVEVA_Error EnableRecord(const char* folder) = 0;
};

class IDornEmbedder {
  public:
    virtual ~IDornEmbedder() = default;
    // The arrays stay valid, at the same addresses, until the embedder is destroyed; never free
    // them. Null arrays and count 0 while no table is loaded.
    virtual REZUVEVA_Error GetChannelNameList(const char* const** names, uint64_t* count) = 0;
    virtual REZUVEVA_Error GetChannelNameIDList(const char* const** names, const int64_t** identifiers,
                                                uint64_t* count) = 0;
    // Selects the channel to mark by exact name; not while initialized.
    virtual REZUVEVA_Error SetChannelName(const char* name) = 0;
};

class ILiveEmbedder {
  public:
    virtual ~ILiveEmbedder() = default;
    virtual REZUVEVA_Error ResynchronizeTimecode() = 0;
};

class IThreadManager {
  public:
    virtual ~IThreadManager() = default;
    // 0 = every processor of the process.
    virtual REZUVEVA_Error SetThreadCPUAffinity(uint64_t mask) = 0;
    // A Windows thread priority; 0x7fffffff answers 8.
    virtual REZUVEVA_Error SetThreadPriority(int32_t priority) = 0;
};

class IDornLiveAudioEmbedder : public IAudioEmbedder,
                               public IDornEmbedder,
                               public ILiveEmbedder,
                               public IThreadManager {
  public:
    class IEmbedderParameters : public IAudioEmbedder::IAudioEmbedderParameters {};

    // The embedder's one parameters object; must be fetched before Initialize.
    virtual REZUVEVA_Error GetParameters(IEmbedderParameters** parameters) = 0;
    // Kept without further use.
    virtual REZUVEVA_Error SetMetadataFilePath(const char* path) = 0;
};

// Twins of the plain exports. The version text is built once: same address and text every call.
TRESIL_EMBEDDER_EXPORT REZUVEVA_Error CreateDornLiveAudioEmbedder(const char* configurationFolder,
                                                                  const char* configurationSource,
                                                                  IEmbedderListener* listener,
                                                                  IDornLiveAudioEmbedder** result,
                                                                  const char* third);
TRESIL_EMBEDDER_EXPORT REZUVEVA_Error DestroyDornLiveAudioEmbedder(IDornLiveAudioEmbedder*& embedder);
TRESIL_EMBEDDER_EXPORT const char* GetVersion();

}  // namespace TresilMedia

// The plain exports that callers bind by name; each forwards to its twin.
extern "C" {
// [caller-thread] 20 for a null listener (nothing reported, *result untouched); 2 for a null
// result, folder or source; otherwise the embedder in *result and 0, or null and the loader's
// code. An empty folder stands for the folder of the running program.
TRESIL_EMBEDDER_EXPORT TresilMedia::REZUVEVA_Error TresilMedia_CreateDornLiveAudioEmbedder(
    const char* configurationFolder, const char* configurationSource,
    TresilMedia::IEmbedderListener* listener, TresilMedia::IDornLiveAudioEmbedder** result,
    const char* third);
// [caller-thread] finalizes a still initialized embedder, deletes it and nulls *embedder; 4 for
// any pointer that Create did not hand out or that was destroyed already.
TRESIL_EMBEDDER_EXPORT TresilMedia::REZUVEVA_Error TresilMedia_DestroyDornLiveAudioEmbedder(
    TresilMedia::IDornLiveAudioEmbedder** embedder);
// [any-thread] "<product version>.<build revision>", at most 39 characters; static text.
TRESIL_EMBEDDER_EXPORT const char* TresilMedia_GetVersion();

// The types of the plain exports, for callers that load the library and look the names up.
typedef TresilMedia::REZUVEVA_Error (*PFN_TresilMedia_CreateDornLiveAudioEmbedder)(
    const char* configurationFolder, const char* configurationSource,
    TresilMedia::IEmbedderListener* listener, TresilMedia::IDornLiveAudioEmbedder** result,
    const char* third);
typedef TresilMedia::REZUVEVA_Error (*PFN_TresilMedia_DestroyDornLiveAudioEmbedder)(
    TresilMedia::IDornLiveAudioEmbedder** embedder);
typedef const char* (*PFN_TresilMedia_GetVersion)();
}

static_assert(std::is_same_v<decltype(&TresilMedia_CreateDornLiveAudioEmbedder),
                             PFN_TresilMedia_CreateDornLiveAudioEmbedder>);
static_assert(std::is_same_v<decltype(&TresilMedia_DestroyDornLiveAudioEmbedder),
                             PFN_TresilMedia_DestroyDornLiveAudioEmbedder>);
static_assert(std::is_same_v<decltype(&TresilMedia_GetVersion), PFN_TresilMedia_GetVersion>);
