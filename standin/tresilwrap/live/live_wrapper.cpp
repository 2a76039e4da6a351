// The live wrapper: the wrapper library's functions over our embedder library.
//
// The embedder library is loaded once, by path, from this wrapper's own folder, and driven only
// through its plain exports and the embedder object they hand out. Every embedder handle is a
// LiveEmbedder: the listener adapter that turns the embedder's messages and audio into the
// wrapper's callbacks, and the embedder object it listens to. The wrapper offers no file-mode
// embedder: the file-mode functions exist (the plug-in binds all names as one group) and answer
// 10, a call the live product does not allow.
//
// An embedder made for live use asks for real-time priority for its threads where the system allows it.
//
// Two exports beyond the wrapper's functions let a test follow the embedders' output: the frames
// delivered so far and a bounded wait for a total. Nothing of the plug-in's uses them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <new>
#include <string>

#include "frontend/embedder_interface.h"
#include "platform/dynlib.h"
#include "platform/library_export.h"
#include "platform/threads.h"
#include "watermark/tresilwrap_abi.h"

#define LIVE_WRAPPER_EXPORT PLATFORM_C_EXPORT

namespace {

namespace tmedia = TresilMedia;

// The wrapper's results are the embedder's status values, carried as the interface's 32-bit integer.
using tmedia::REZUVEVA_CreationFailed;
using tmedia::REZUVEVA_InvalidBufferSize;
using tmedia::REZUVEVA_InvalidForEmbedderKind;
using tmedia::REZUVEVA_NotInitialized;
using tmedia::REZUVEVA_NullPointer;
using tmedia::REZUVEVA_OK;
using tmedia::REZUVEVA_OutOfMemory;

// The embedder library's file as the build names it (libDornLiveAudioEmbedderSDK.so,
// DornLiveAudioEmbedderSDK.dll).
constexpr const char* kEmbedderFileName = TRESILWRAP_EMBEDDER_FILE_NAME;
constexpr const char* kNoRealTimePriority =
    "Real-time priority not allowed for this process: the embedder threads keep their normal priority";
// Where a module path may end its folder: '/' everywhere, '\\' too where it is the system's separator.
constexpr const char* kPathSeparators = std::filesystem::path::preferred_separator == '/' ? "/" : "/\\";

struct EmbedderLibrary {
    PFN_TresilMedia_CreateDornLiveAudioEmbedder create = nullptr;
    PFN_TresilMedia_DestroyDornLiveAudioEmbedder destroy = nullptr;
    PFN_TresilMedia_GetVersion version = nullptr;
    std::string error;  // why the library is not available
};

// The embedder library beside this wrapper; loaded at the first need, never unloaded.
const EmbedderLibrary& Library() {
    static const EmbedderLibrary library = [] {
        EmbedderLibrary lib;
        const std::optional<std::string> self =
            platform::modulePathOf(reinterpret_cast<const void*>(&Library));
        if (!self) {
            lib.error = "the wrapper cannot tell its own folder";
            return lib;
        }
        const std::string folder = self->substr(0, self->find_last_of(kPathSeparators) + 1);
        const platform::LoadResult loaded = platform::loadLibraryAt(folder + kEmbedderFileName);
        if (!loaded) {
            lib.error = loaded.error;
            return lib;
        }
        std::string why;
        lib.create =
            loaded.library.function<std::remove_pointer_t<PFN_TresilMedia_CreateDornLiveAudioEmbedder>>(
                "TresilMedia_CreateDornLiveAudioEmbedder", &why);
        lib.destroy =
            loaded.library.function<std::remove_pointer_t<PFN_TresilMedia_DestroyDornLiveAudioEmbedder>>(
                "TresilMedia_DestroyDornLiveAudioEmbedder", &why);
        lib.version = loaded.library.function<std::remove_pointer_t<PFN_TresilMedia_GetVersion>>(
            "TresilMedia_GetVersion", &why);
        if (lib.create == nullptr || lib.destroy == nullptr || lib.version == nullptr) {
            lib.create = nullptr;
            lib.error = why;
        }
        return lib;
    }();
    return library;
}

// Frames handed to the wrapper's audio callbacks since load, over every embedder.
struct Deliveries {
    std::atomic<uint64_t> frames{0};
    std::mutex mutex;
    std::condition_variable arrived;
};

Deliveries& Delivered() {
    static Deliveries* deliveries = new Deliveries;  // never destroyed: callbacks may run at exit
    return *deliveries;
}

// One embedder of the wrapper. [config-thread] everything but the listener's two entries, which
// run on the embedder's threads (or inside a call of the config or audio thread).
class LiveEmbedder final : public tmedia::IEmbedderListener {
  public:
    LiveEmbedder(TresilWrapEventCallback onEvent, TresilWrapAudioCallback onAudio, void* user)
        : onEvent_(onEvent), onAudio_(onAudio), user_(user) {}

    void OnMessage(const tmedia::EmbedderMessage* message) override {
        if (message == nullptr || onEvent_ == nullptr) return;
        const TresilWrapEvent event{message->type, message->code,
                                    message->text != nullptr ? message->text : ""};
        onEvent_(user_, &event);
    }

    void OnAudioData(const void* data, int64_t bytes, int64_t stamp) override {
        if (onAudio_ == nullptr || data == nullptr || bytes <= 0) return;
        onAudio_(user_, static_cast<const int32_t*>(data), static_cast<uint32_t>(bytes),
                 static_cast<uint64_t>(stamp));
        // Counted once the callback has taken the audio, so a waiter sees it where it went.
        Deliveries& d = Delivered();
        d.frames.fetch_add(uint64_t(bytes) / 8, std::memory_order_release);
        { std::lock_guard lock(d.mutex); }
        d.arrived.notify_all();
    }

    tmedia::IDornLiveAudioEmbedder* embedder = nullptr;
    bool initialised = false;

  private:
    TresilWrapEventCallback onEvent_;
    TresilWrapAudioCallback onAudio_;
    void* user_;
};

LiveEmbedder* FromHandle(TresilWrapHandle handle) {
    return reinterpret_cast<LiveEmbedder*>(handle);
}

// The embedder's parameters object, through which bits and channels go.
template <class Set>
REZUVEVA_Error WithParameters(TresilWrapHandle handle, Set set) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    tmedia::IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
    if (const REZUVEVA_Error code = live->embedder->GetParameters(&parameters); code != REZUVEVA_OK)
        return code;
    if (parameters == nullptr) return REZUVEVA_NullPointer;
    return set(*parameters);
}

}  // namespace

LIVE_WRAPPER_EXPORT const char* TresilWrap_GetVersion(void) {
    static const std::string text = [] {
        const EmbedderLibrary& lib = Library();
        return std::string("live wrapper 1.0.0, embedder ") +
               (lib.create != nullptr ? lib.version() : "not available (" + lib.error + ")");
    }();
    return text.c_str();
}

LIVE_WRAPPER_EXPORT const char* TresilWrap_File_GetVersion(void) {
    return "live wrapper 1.0.0, no file embedder";
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_CreateDornLiveAudioEmbedder(
    const char* text1, const char* text2, TresilWrapEventCallback on_event, TresilWrapAudioCallback on_audio,
    void* user, TresilWrapHandle* handle) {
    if (text1 == nullptr || text2 == nullptr || handle == nullptr) return REZUVEVA_NullPointer;
    const EmbedderLibrary& lib = Library();
    if (lib.create == nullptr) {
        if (on_event != nullptr) {
            const std::string text =
                std::string("embedder library ") + kEmbedderFileName + " not available: " + lib.error;
            const TresilWrapEvent event{TRESILWRAP_EVENT_ERROR, REZUVEVA_CreationFailed, text.c_str()};
            on_event(user, &event);
        }
        return REZUVEVA_CreationFailed;
    }
    auto* live = new (std::nothrow) LiveEmbedder(on_event, on_audio, user);
    if (live == nullptr) return REZUVEVA_OutOfMemory;
    // The first text is the folder of the embedder's own files, the second its configuration
    // source; the plug-in passes its instance folder as both, which names "embedder.json" there.
    const tmedia::REZUVEVA_Error code = lib.create(text1, text2, live, &live->embedder, nullptr);
    if (code != REZUVEVA_OK || live->embedder == nullptr) {
        delete live;
        return code != REZUVEVA_OK ? code : REZUVEVA_CreationFailed;
    }
    // Live use: both embedder threads get the audio thread's class, so that the audio thread never
    // waits for a thread the system ranks below it. Asked only where the system grants it: a
    // refused request would finalize the embedder at its initialization.
    if (platform::realTimePriorityAllowed()) {
        live->embedder->SetThreadPriority(platform::thread_priority::kTimeCritical);
    } else if (on_event != nullptr) {
        const TresilWrapEvent event{TRESILWRAP_EVENT_INFO, 0, kNoRealTimePriority};
        on_event(user, &event);
    }
    *handle = reinterpret_cast<TresilWrapHandle>(live);
    return REZUVEVA_OK;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_CreateDornFileAudioEmbedder(const char*, const char*,
                                                                          TresilWrapEventCallback,
                                                                          TresilWrapAudioCallback, void*,
                                                                          TresilWrapHandle*) {
    return REZUVEVA_InvalidForEmbedderKind;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_DestroyDornLiveAudioEmbedder(TresilWrapHandle* handle) {
    if (handle == nullptr || *handle == 0) return REZUVEVA_NullPointer;
    LiveEmbedder* live = FromHandle(*handle);
    // Finalize first: the embedder's threads stop before the object and its listener go.
    if (live->initialised) {
        live->embedder->Finalize();
        live->initialised = false;
    }
    const tmedia::REZUVEVA_Error code = Library().destroy(&live->embedder);
    delete live;
    *handle = 0;
    return code;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_DestroyDornFileAudioEmbedder(TresilWrapHandle*) {
    return REZUVEVA_InvalidForEmbedderKind;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_GetChannelNameIDList(TresilWrapHandle handle,
                                                                   const char* const** names,
                                                                   const uint64_t** ids, uint32_t* count) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr || names == nullptr || ids == nullptr || count == nullptr)
        return REZUVEVA_NullPointer;
    const char* const* n = nullptr;
    const int64_t* i = nullptr;
    uint64_t c = 0;
    const tmedia::REZUVEVA_Error code = live->embedder->GetChannelNameIDList(&n, &i, &c);
    if (code != REZUVEVA_OK) return code;
    *names = n;
    // Identifiers are the same 64 bits, read unsigned on this side.
    *ids = reinterpret_cast<const uint64_t*>(i);
    *count = c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
    return REZUVEVA_OK;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetBitsPerSample(TresilWrapHandle handle, int32_t bits) {
    return WithParameters(handle, [bits](auto& p) -> REZUVEVA_Error { return p.SetBitsPerSample(bits); });
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetChannels(TresilWrapHandle handle, int32_t channels) {
    return WithParameters(handle, [channels](auto& p) -> REZUVEVA_Error { return p.SetChannels(channels); });
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetChannelName(TresilWrapHandle handle, const char* name) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    return live->embedder->SetChannelName(name);
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_Initialize(TresilWrapHandle handle) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    const tmedia::REZUVEVA_Error code = live->embedder->Initialize();
    if (code == REZUVEVA_OK) live->initialised = true;
    return code;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_AddAudioBuffer(TresilWrapHandle handle, const int32_t* samples,
                                                             uint32_t bytes, uint64_t context) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    if (bytes > uint32_t(INT32_MAX)) return REZUVEVA_InvalidBufferSize;
    return live->embedder->AddAudioBuffer(samples, static_cast<int32_t>(bytes),
                                          static_cast<int64_t>(context));
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_ResynchronizeTimecode(TresilWrapHandle handle) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    return live->embedder->ResynchronizeTimecode();
}

// File-mode values: the live embedder takes none.
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetReportPath(TresilWrapHandle, const char*) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetInputFileName(TresilWrapHandle, const char*) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetUniqueContentId(TresilWrapHandle, const char*) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_AddMetadata(TresilWrapHandle, const char*) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetFileDuration(TresilWrapHandle, int64_t) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetFileOffset(TresilWrapHandle, double) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetReportStatus(TresilWrapHandle, uint32_t, uint32_t) {
    return REZUVEVA_InvalidForEmbedderKind;
}
LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SendReport(TresilWrapHandle, const char*, int32_t) {
    return REZUVEVA_InvalidForEmbedderKind;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_Finalize(TresilWrapHandle handle, const char** report) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    if (report != nullptr) *report = nullptr;  // the live embedder writes no report
    const tmedia::REZUVEVA_Error code = live->embedder->Finalize();
    if (code == REZUVEVA_OK || code == REZUVEVA_NotInitialized) live->initialised = false;
    return code;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_GetChannelNameList(TresilWrapHandle handle,
                                                                 const char* const** names, uint32_t* count,
                                                                 void*) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr || names == nullptr || count == nullptr) return REZUVEVA_NullPointer;
    const char* const* n = nullptr;
    uint64_t c = 0;
    const tmedia::REZUVEVA_Error code = live->embedder->GetChannelNameList(&n, &c);
    if (code != REZUVEVA_OK) return code;
    *names = n;
    *count = c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
    return REZUVEVA_OK;
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_EnableRecord(TresilWrapHandle handle, uint32_t enable,
                                                           const char* folder, uint32_t) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    // The embedder can be asked to record, not to stop recording.
    if (enable == 0) return REZUVEVA_InvalidForEmbedderKind;
    return live->embedder->EnableRecord(folder);
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetThreadCPUAffinity(TresilWrapHandle handle, uint32_t,
                                                                   uint64_t mask, uint32_t) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    return live->embedder->SetThreadCPUAffinity(mask);
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetThreadPriority(TresilWrapHandle handle, uint32_t,
                                                                int32_t priority, uint32_t) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    return live->embedder->SetThreadPriority(priority);
}

LIVE_WRAPPER_EXPORT REZUVEVA_Error TresilWrap_SetMetadataFilePath(TresilWrapHandle handle, const char* path,
                                                                  uint32_t, void*) {
    LiveEmbedder* live = FromHandle(handle);
    if (live == nullptr) return REZUVEVA_NullPointer;
    return live->embedder->SetMetadataFilePath(path);
}

// [any-thread] Frames of stereo 32-bit audio delivered through the audio callbacks since load.
LIVE_WRAPPER_EXPORT uint64_t TresilLive_DeliveredFrames(void) {
    return Delivered().frames.load(std::memory_order_acquire);
}

// [any-thread] Waits until at least `frames` were delivered or `timeout_ms` passed: 1 reached, 0 not.
LIVE_WRAPPER_EXPORT int32_t TresilLive_WaitDelivered(uint64_t frames, uint32_t timeout_ms) {
    Deliveries& d = Delivered();
    std::unique_lock lock(d.mutex);
    return d.arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return d.frames.load(std::memory_order_acquire) >= frames; })
               ? 1
               : 0;
}

// The wrapper's exports must match the shared interface's types exactly.
#define LIVE_WRAPPER_CHECK(name) \
    static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " differs from the wrapper interface");
TRESILWRAP_FUNCTIONS(LIVE_WRAPPER_CHECK)
#undef LIVE_WRAPPER_CHECK
