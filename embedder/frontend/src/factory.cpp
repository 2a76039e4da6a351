#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "frontend/build_info.h"
#include "frontend/embedder_interface.h"
#include "frontend/embedder_object.h"
#include "frontend/status_reports.h"
#include "platform/dynlib.h"
#include "platform/utf8_path.h"

namespace TresilMedia {

namespace {

// The objects Create handed out and Destroy has not taken back: Destroy answers 4 for anything
// else instead of guessing at the type of a foreign or stale pointer.
struct LiveObjects {
    std::mutex mutex;
    std::unordered_set<IDornLiveAudioEmbedder*> objects;
};

LiveObjects& liveObjects() {
    static LiveObjects* live = new LiveObjects;  // never destroyed: Destroy may run at exit
    return *live;
}

// The folder of the running program, for an empty configuration folder: the path in the system's
// own separators, cut before the last one.
std::string ExecutableFolder() {
    std::filesystem::path program = platform::pathFromUtf8(platform::executablePath());
    const std::string path = platform::utf8FromPath(program.make_preferred());
    const std::size_t separator = path.find_last_of(char(std::filesystem::path::preferred_separator));
    if (path.empty() || separator == std::string::npos) throw std::runtime_error("");
    return path.substr(0, separator);
}

}  // namespace

REZUVEVA_Error CreateDornLiveAudioEmbedder(const char* configurationFolder, const char* configurationSource,
                                           IEmbedderListener* listener, IDornLiveAudioEmbedder** result,
                                           const char* third) {
    if (listener == nullptr) return REZUVEVA_NoListener;
    if (result == nullptr || configurationFolder == nullptr || configurationSource == nullptr)
        return REZUVEVA_NullPointer;
    CDornLiveAudioEmbedderImpl* object = nullptr;
    try {
        object = new (std::nothrow) CDornLiveAudioEmbedderImpl(listener);
        if (object == nullptr)
            return ReportError(listener, REZUVEVA_OutOfMemory, "Unable to allocate memory");
        const std::string folder = *configurationFolder == '\0' ? ExecutableFolder() : configurationFolder;
        const std::string source = configurationSource;
        const std::string kept = third != nullptr ? third : "";  // not used by this embedder
        (void)kept;
        if (const REZUVEVA_Error code = object->LoadConfiguration(folder, source); code != REZUVEVA_OK) {
            delete object;
            *result = nullptr;
            return code;
        }
        IDornLiveAudioEmbedder* handle = object;
        {
            LiveObjects& live = liveObjects();
            std::lock_guard lock(live.mutex);
            live.objects.insert(handle);
        }
        *result = handle;
        return REZUVEVA_OK;
    } catch (...) {
        delete object;
        *result = nullptr;
        return MapException(listener, REZUVEVA_CreationFailed);
    }
}

REZUVEVA_Error DestroyDornLiveAudioEmbedder(IDornLiveAudioEmbedder*& embedder) {
    IDornLiveAudioEmbedder* handle = embedder;
    {
        LiveObjects& live = liveObjects();
        std::lock_guard lock(live.mutex);
        if (handle == nullptr || live.objects.erase(handle) == 0) return REZUVEVA_WrongObject;
    }
    // The object's destructor finalizes a still initialized embedder before it goes.
    delete static_cast<CDornLiveAudioEmbedderImpl*>(handle);
    embedder = nullptr;
    return REZUVEVA_OK;
}

const char* GetVersion() {
    return GetVersionText();
}

}  // namespace TresilMedia
