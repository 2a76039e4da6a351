#include "instance_entries.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/entry_guard.h"
#include "api/host_log.h"

namespace plugin {

namespace {

using api::GuardedEntry;
using api::kAudioLogger;
using api::kMainLogger;

// The null-handle test of an entry: logs "plugtresil_<entry> without valid instance" (or
// "without client") and answers true when the handle is null.
bool NullHandle(const void* handle, int logger, std::string_view message) {
    if (handle != nullptr) return false;
    if (api::LogEnabled(logger, logcore::kError)) api::LogEntryMessage(logger, logcore::kError, message);
    return true;
}

// No instance can exist yet: a non-null handle did not come from this library.
template <class Result>
Result NoInstance(Result neutral) {
    return neutral;
}

QuiralInstance* RefuseCreation(const char* entry) {
    api::SetupHostLogging();
    PLUGIN_LOG(kMainLogger, logcore::kError) << entry << ": the processing is not available in this build";
    return nullptr;
}

const char kEmptyDescription[] = "";

} // namespace

QuiralInstance* CreateInstance(const HostInfo*, const char*, const char*, const char*, const char*, const char16_t*,
                               QuiralParams*) {
    return GuardedEntry("CreateInstance", kMainLogger, static_cast<QuiralInstance*>(nullptr),
                        [] { return RefuseCreation("CreateInstance"); });
}

QuiralInstance* CreateInstance3(const HostInfo*, const char*, const char*, const char*, const char*,
                                const char16_t*, QuiralParams*, std::uint32_t) {
    return GuardedEntry("CreateInstance3", kMainLogger, static_cast<QuiralInstance*>(nullptr),
                        [] { return RefuseCreation("CreateInstance3"); });
}

std::int32_t TerminateInstance(QuiralInstance* inst) {
    return GuardedEntry("TerminateInstance", kMainLogger, -1, [inst] {
        if (NullHandle(inst, kMainLogger, "plugtresil_TerminateInstance without valid instance")) return -1;
        return NoInstance(-1);
    });
}

void DeleteInstance(QuiralInstance* inst) {
    GuardedEntry("DeleteInstance", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_DeleteInstance without valid instance"); });
}

void SetMetadata(QuiralInstance* inst, const char*, const char*) {
    GuardedEntry("SetMetadata", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_SetMetadata without valid instance"); });
}

char** GetMetadataInfos(QuiralInstance* inst) {
    return GuardedEntry("GetMetadataInfos", kMainLogger, static_cast<char**>(nullptr), [inst]() -> char** {
        NullHandle(inst, kMainLogger, "plugtresil_GetMetadataInfos without valid instance");
        return nullptr;
    });
}

void FreeMetadataInfos(QuiralInstance* inst, char** list) {
    if (NullHandle(inst, kMainLogger, "plugtresil_FreeMetadataInfos without valid instance")) return;
    if (list == nullptr) return;
    for (char** it = list; *it != nullptr; ++it) std::free(*it);
    std::free(list);
}

void StartUpdate(QuiralInstance* inst, void*) {
    GuardedEntry("StartUpdate", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_StartUpdate without valid instance"); });
}

void StopUpdate(QuiralInstance* inst) {
    GuardedEntry("StopUpdate", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_StopUpdate without valid instance"); });
}

void ProcessAudio(QuiralInstance* inst, const float*, float*) {
    GuardedEntry("ProcessAudio", kAudioLogger,
                 [inst] { NullHandle(inst, kAudioLogger, "plugtresil_ProcessAudio without valid instance"); });
}

std::int32_t GetEstimatedDelay(QuiralInstance* inst) {
    return GuardedEntry("GetEstimatedDelay", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_GetEstimatedDelay without valid instance");
        return NoInstance(0);
    });
}

QuiralClient* NewClient(QuiralInstance* inst) {
    return GuardedEntry("NewClient", kMainLogger, static_cast<QuiralClient*>(nullptr), [inst]() -> QuiralClient* {
        NullHandle(inst, kMainLogger, "plugtresil_NewClient without valid instance");
        return nullptr;
    });
}

void DeleteClient(QuiralClient* client) {
    GuardedEntry("DeleteClient", kMainLogger,
                 [client] { NullHandle(client, kMainLogger, "plugtresil_DeleteClient without client"); });
}

char* ProcessJson(QuiralClient* client, const char*, std::int32_t* changed) {
    return GuardedEntry("ProcessJson", kMainLogger, static_cast<char*>(nullptr), [=]() -> char* {
        if (changed != nullptr) *changed = 0;
        NullHandle(client, kMainLogger, "plugtresil_ProcessJson without client");
        return nullptr;
    });
}

void FreeJsonAnswer(char* answer) { std::free(answer); }

std::int32_t LoadState(QuiralInstance* inst) {
    return GuardedEntry("LoadState", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_LoadState without valid instance");
        return NoInstance(0);
    });
}

std::int32_t SaveState(QuiralInstance* inst) {
    return GuardedEntry("SaveState", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_SaveState without valid instance");
        return NoInstance(0);
    });
}

const char* GetVarsXML() { return kEmptyDescription; }

std::int32_t GetProcessChunkFrames(QuiralInstance* inst) {
    return GuardedEntry("GetProcessChunkFrames", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_GetProcessChunkFrames without valid instance");
        return NoInstance(0);
    });
}

void SetMetadataMulti(QuiralInstance* inst, const QuiralMetadataPair*) {
    GuardedEntry("SetMetadataMulti", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_SetMetadataMulti without valid instance"); });
}

std::int32_t IsOperating(QuiralInstance* inst) {
    if (inst == nullptr) return 0;
    return GuardedEntry("IsOperating", kMainLogger, 0, [] { return NoInstance(0); });
}

void TerminateUpdate(QuiralInstance* inst) {
    GuardedEntry("TerminateUpdate", kMainLogger,
                 [inst] { NullHandle(inst, kMainLogger, "plugtresil_TerminateUpdate without valid instance"); });
}

void SetTracing(QuiralInstance* inst, std::uint64_t) {
    if (inst == nullptr) return;
}

void SetTracingProcessActivity(QuiralInstance* inst, const std::uint8_t* activity_id16) {
    std::uint8_t id[16] = {};
    if (activity_id16 != nullptr) std::memcpy(id, activity_id16, sizeof id); // read before anything else
    if (inst == nullptr) return;
}

void SetTracingOtherActivity(QuiralInstance* inst, const std::uint8_t* activity_id16) {
    std::uint8_t id[16] = {};
    if (activity_id16 != nullptr) std::memcpy(id, activity_id16, sizeof id);
    if (inst == nullptr) return;
}

AuxOutputInfo** GetAuxOutputInfos(QuiralInstance* inst) {
    return GuardedEntry("GetAuxOutputInfos", kMainLogger, static_cast<AuxOutputInfo**>(nullptr),
                        [inst]() -> AuxOutputInfo** {
                            NullHandle(inst, kMainLogger, "plugtresil_GetAuxOutputInfos without valid instance");
                            return nullptr;
                        });
}

void FreeAuxOutputInfos(QuiralInstance* inst, AuxOutputInfo** list) {
    if (NullHandle(inst, kMainLogger, "plugtresil_FreeAuxOutputInfos without valid instance")) return;
    if (list == nullptr) return;
    for (AuxOutputInfo** it = list; *it != nullptr; ++it) {
        std::free((*it)->Id);
        std::free((*it)->Name);
        std::free(*it);
    }
    std::free(list);
}

std::int32_t ActivateAuxiliaryAudioID(QuiralInstance* inst, const char*, std::int32_t) {
    return GuardedEntry("ActivateAuxiliaryAudioID", kMainLogger, -1, [inst] {
        if (NullHandle(inst, kMainLogger, "plugtresil_ActivateAuxiliaryAudioID without valid instance")) return -1;
        return NoInstance(-1);
    });
}

std::int32_t IsActivatedAuxiliaryAudioID(QuiralInstance* inst, const char*) {
    return GuardedEntry("IsActivatedAuxiliaryAudioID", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_IsActivatedAuxiliaryAudioID without valid instance");
        return NoInstance(0);
    });
}

std::int32_t GetEstimatedDelayAuxiliaryAudioID(QuiralInstance* inst, const char*) {
    return GuardedEntry("GetEstimatedDelayAuxiliaryAudioID", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_GetEstimatedDelayAuxiliaryAudioID without valid instance");
        return NoInstance(0);
    });
}

const char* GetVarsXMLInst(QuiralInstance* inst) {
    return GuardedEntry("GetVarsXMLInst", kMainLogger, static_cast<const char*>(nullptr), [inst]() -> const char* {
        if (NullHandle(inst, kMainLogger, "plugtresil_GetVarsXMLInst without valid instance")) return nullptr;
        return kEmptyDescription;
    });
}

std::int32_t ForcePluginState(QuiralInstance* inst, std::uint32_t) {
    return GuardedEntry("ForcePluginState", kMainLogger, 0, [inst] {
        NullHandle(inst, kMainLogger, "plugtresil_ForcePluginState without valid instance");
        return NoInstance(0);
    });
}

} // namespace plugin
