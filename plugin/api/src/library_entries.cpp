/*
 * Implements the library's flat entry points: set-up counting, the host compatibility check,
 * logging settings, and the making, filling and freeing of parameter objects. A host holds a
 * parameters object as a QuiralParams pointer, which is just the CParameters address under another
 * type. Bodies that can throw on bad arguments run inside GuardedEntry. StaticInit and StaticExit
 * share one count under a mutex; the wrapper is loaded when that count reaches 1 and unloaded only
 * at process exit.
 */
#include "api/library_entries.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "api/cpu_level.h"
#include "api/entry_guard.h"
#include "api/parameters.h"
#include "api/preset_provider_custom.h"

namespace api {

namespace {

// Library state of StaticInit and StaticExit, guarded by g_libraryMutex.
std::mutex g_libraryMutex;
std::int32_t g_referenceCount = 0;
std::uint8_t g_storedResult = 0;
bool g_wrapperUnloaded = false;

// Runs from atexit. Each first initialisation whose load returned registers it again, so it may
// run several times; the flag lets only the first run unload. The flag is set before the call, so
// an unload that throws is not tried twice, and the catch is needed because an exception leaving
// an atexit handler ends in std::terminate.
void ProcessExitAction() {
    std::lock_guard<std::mutex> guard(g_libraryMutex);
    if (g_wrapperUnloaded) return;
    g_wrapperUnloaded = true;
    try {
        UnloadWrapperLibrary();
    } catch (...) {
    }
}

CParameters& RequireParams(QuiralParams* params) {
    if (params == nullptr) throw std::invalid_argument("null parameters object");
    return *ParamsFromHandle(params);
}

}  // namespace

CParameters* ParamsFromHandle(QuiralParams* params) noexcept {
    return reinterpret_cast<CParameters*>(params);
}
QuiralParams* HandleFromParams(CParameters* params) noexcept {
    return reinterpret_cast<QuiralParams*>(params);
}

// Only the call that takes the count from 0 to 1 loads; the others return the stored answer. With
// two calls, two exits and a third call the count goes 1, 2, 1, 0, 1, so the third call loads
// again. A failed load still counts, so it takes a StaticExit to reach 0 and try anew. The mutex
// stays held during the load, which makes a concurrent caller wait for the real answer.
std::int32_t StaticInit() {
    std::lock_guard<std::mutex> guard(g_libraryMutex);
    ++g_referenceCount;
    if (g_referenceCount != 1) return g_storedResult;
    // A first initialisation: its answer serves until the count returns to 0. A load that throws
    // stores 0, so that later calls do not answer the 1 of an earlier set-up.
    g_storedResult = 0;
    bool loaded = false;
    try {
        loaded = LoadWrapperLibrary();
    } catch (const std::exception& error) {
        LogEntryException("StaticInit", kMainLogger, error.what());
        return 0;
    } catch (...) {
        LogEntryException("StaticInit", kMainLogger, nullptr);
        return 0;
    }
    if (!loaded)
        LogEntryMessage(kMainLogger, logcore::kFatal, "Error creating the process instance, aborting");
    g_storedResult = loaded ? 1 : 0;
    // Reached even when the load answered false, but not when it threw.
    std::atexit(&ProcessExitAction);
    return g_storedResult;
}

// Lowers the count and unloads nothing; a later StaticInit from 0 may therefore load while the
// wrapper is still in place.
void StaticExit() {
    GuardedEntry("StaticExit", kMainLogger, [] {
        std::lock_guard<std::mutex> guard(g_libraryMutex);
        --g_referenceCount;
    });
}

std::int32_t CheckCompatibility(const HostInfo* host) {
    return GuardedEntry("CheckCompatibility", kMainLogger, 0, [host]() -> std::int32_t {
        if (host == nullptr) return 0;
        const int family = host->HostFamily;
        if (family != 1 && family != 3 && family != 4) return 0;
        PLUGIN_LOG(kMainLogger, logcore::kVerb5) << "Host family " << family << " accepted";
        // VarsCompatibility is read only when InfoVersion is at least 5. A host with InfoVersion 4
        // is logged as having 0 and is refused, whatever the required value.
        const std::int32_t has = host->InfoVersion >= 5 ? host->VarsCompatibility : 0;
        if (host->InfoVersion >= 5 && has >= kRequiredVarsCompatibility) return 1;
        PLUGIN_LOG(kMainLogger, logcore::kWarn) << "This plugins needs a newer host vars compatibility (has "
                                                << has << " but need " << kRequiredVarsCompatibility << ")";
        return 0;
    });
}

void SetLoggerCallback(QuiralHostLogCallback callback) {
    GuardedEntry("SetLoggerCallback", kMainLogger, [callback] { SetLoggerCallbackBody(callback); });
}

void SetLogSeverityEntry(std::int32_t severity) {
    SetLogSeverity(severity);
}

std::int32_t GetPluginFlags() {
    return 3;
}

const std::int32_t* GetPossibleChunkSizeInFrames() {
    return kPossibleChunkSizes;
}

QuiralParams* NewParameters() {
    return GuardedEntry("NewParameters", kMainLogger, static_cast<QuiralParams*>(nullptr),
                        [] { return HandleFromParams(new CParameters()); });
}

// A null handle is fine here, since deleting a null pointer does nothing.
void FreeParameters(QuiralParams* params) {
    delete ParamsFromHandle(params);
}

void SetParameter(QuiralParams* params, const char* key, const char* value) {
    GuardedEntry("SetParameter", kMainLogger, [=] {
        CParameters& target = RequireParams(params);
        // Checked before the call because Set takes string views, which must not be built from a
        // null pointer.
        if (key == nullptr || value == nullptr) throw std::invalid_argument("null key or value");
        target.Set(key, value);
    });
}

// Returns a malloc copy that the caller owns and hands back to FreeParameterValue, which pairs it
// with free. An unknown key yields an empty string rather than null, because Find leaves the value
// empty; the caller cannot tell it from a key stored with empty text.
char* GetParameter(QuiralParams* params, const char* key) {
    return GuardedEntry("GetParameter", kMainLogger, static_cast<char*>(nullptr), [=]() -> char* {
        const CParameters& source = RequireParams(params);
        if (key == nullptr) throw std::invalid_argument("null key");
        std::string value;
        source.Find(key, value);
        char* copy = static_cast<char*>(std::malloc(value.size() + 1));
        if (copy == nullptr) throw std::bad_alloc();
        std::memcpy(copy, value.c_str(), value.size() + 1);
        return copy;
    });
}

void FreeParameterValue(char* text) {
    std::free(text);
}

// The callbacks and the user pointer are copied into a new provider that replaces the earlier one.
// Copies made by CopyForInstance share that provider, so the functions and the user data must stay
// usable until the last holder lets go, which can be after FreeParameters.
void SetPresetManager(QuiralParams* params, const char* folder_name, QuiralPresetReadFn read,
                      QuiralPresetFreeFn free_text, QuiralPresetWriteFn write, QuiralPresetExistsFn exists,
                      QuiralPresetListFn list, QuiralPresetFreeListFn free_list, QuiralPresetRemoveFn remove,
                      QuiralPresetRenameFn rename, std::int32_t read_only, void* user) {
    GuardedEntry("SetPresetManager", kMainLogger, [=] {
        CParameters& target = RequireParams(params);
        if (folder_name == nullptr) throw std::invalid_argument("null folder name");
        PresetManagerCallbacks callbacks;
        callbacks.read = read;
        callbacks.free_text = free_text;
        callbacks.write = write;
        callbacks.exists = exists;
        callbacks.list = list;
        callbacks.free_list = free_list;
        callbacks.remove = remove;
        callbacks.rename = rename;
        callbacks.user = user;
        target.SetProvider(std::make_shared<CPreset_Provider_Custom>(callbacks, read_only != 0, folder_name));
    });
}

}  // namespace api
