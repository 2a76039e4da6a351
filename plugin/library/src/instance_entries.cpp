#include "instance_entries.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/entry_guard.h"
#include "api/host_log.h"
#include "api/instance_name.h"
#include "framework/json_clients.h"
#include "watermark/plugin_instance.h"
#include "watermark/processing_description.h"
#include "watermark/wm_forms.h"

namespace plugin {

namespace {

using api::GuardedEntry;
using api::kMainLogger;
using watermark::CPluginInstance;
using watermark::InstanceFromHandle;

// The null-handle test of an entry: logs "plugtresil_<entry> without valid instance" (or
// "without client") and answers true when the handle is null.
bool NullHandle(const void* handle, int logger, std::string_view message) {
    if (handle != nullptr) return false;
    if (api::LogEnabled(logger, logcore::kError)) api::LogEntryMessage(logger, logcore::kError, message);
    return true;
}

// One JSON client, owned by the host from NewClient to DeleteClient; it must not outlive its
// instance. Its requests must not overlap.
struct CJsonClient {
    CPluginInstance* instance;
    framework::CJsonClientState<watermark::WmState> state;
};

CJsonClient* ClientFromHandle(QuiralClient* handle) { return reinterpret_cast<CJsonClient*>(handle); }

} // namespace

void SetMetadata(QuiralInstance* inst, const char* key, const char* value) {
    GuardedEntry("SetMetadata", kMainLogger, [=] {
        if (NullHandle(inst, kMainLogger, "plugtresil_SetMetadata without valid instance")) return;
        CPluginInstance* instance = InstanceFromHandle(inst);
        api::ScopedInstanceName scope(instance->Name().c_str());
        framework::SetMetadataEntry(instance->Processing(), key, value);
    });
}

char** GetMetadataInfos(QuiralInstance* inst) {
    return GuardedEntry("GetMetadataInfos", kMainLogger, static_cast<char**>(nullptr), [inst]() -> char** {
        if (NullHandle(inst, kMainLogger, "plugtresil_GetMetadataInfos without valid instance")) return nullptr;
        CPluginInstance* instance = InstanceFromHandle(inst);
        api::ScopedInstanceName scope(instance->Name().c_str());
        return framework::NewMetadataInfoListOf(instance->Processing().GetMetadataInfoList());
    });
}

void FreeMetadataInfos(QuiralInstance* inst, char** list) {
    if (NullHandle(inst, kMainLogger, "plugtresil_FreeMetadataInfos without valid instance")) return;
    api::ScopedInstanceName scope(InstanceFromHandle(inst)->Name().c_str());
    framework::FreeMetadataInfoList(list);
}

QuiralClient* NewClient(QuiralInstance* inst) {
    return GuardedEntry("NewClient", kMainLogger, static_cast<QuiralClient*>(nullptr), [inst]() -> QuiralClient* {
        if (NullHandle(inst, kMainLogger, "plugtresil_NewClient without valid instance")) return nullptr;
        CPluginInstance* instance = InstanceFromHandle(inst);
        api::ScopedInstanceName scope(instance->Name().c_str());
        return reinterpret_cast<QuiralClient*>(new CJsonClient{instance, {}});
    });
}

void DeleteClient(QuiralClient* client) {
    GuardedEntry("DeleteClient", kMainLogger, [client] {
        if (NullHandle(client, kMainLogger, "plugtresil_DeleteClient without client")) return;
        CJsonClient* c = ClientFromHandle(client);
        api::ScopedInstanceName scope(c->instance->Name().c_str());
        delete c;
    });
}

char* ProcessJson(QuiralClient* client, const char* json, std::int32_t* changed) {
    return GuardedEntry("ProcessJson", kMainLogger, static_cast<char*>(nullptr), [=]() -> char* {
        if (changed != nullptr) *changed = 0;
        if (NullHandle(client, kMainLogger, "plugtresil_ProcessJson without client")) return nullptr;
        CJsonClient* c = ClientFromHandle(client);
        api::ScopedInstanceName scope(c->instance->Name().c_str());
        watermark::CWatermarkProcessing& processing = c->instance->Processing();
        return framework::RunClientJson<watermark::WmForms>(processing, processing.State(), c->state, json, changed);
    });
}

void FreeJsonAnswer(char* answer) { std::free(answer); }

std::int32_t LoadState(QuiralInstance* inst) {
    return GuardedEntry("LoadState", kMainLogger, 0, [inst] {
        if (NullHandle(inst, kMainLogger, "plugtresil_LoadState without valid instance")) return 0;
        CPluginInstance* instance = InstanceFromHandle(inst);
        api::ScopedInstanceName scope(instance->Name().c_str());
        return instance->Processing().LoadState() ? 1 : 0;
    });
}

std::int32_t SaveState(QuiralInstance* inst) {
    return GuardedEntry("SaveState", kMainLogger, 0, [inst] {
        if (NullHandle(inst, kMainLogger, "plugtresil_SaveState without valid instance")) return 0;
        CPluginInstance* instance = InstanceFromHandle(inst);
        api::ScopedInstanceName scope(instance->Name().c_str());
        return instance->Processing().SaveState() ? 1 : 0;
    });
}

const char* GetVarsXML() { return watermark::GetProcessDescriptionXML(); }

void SetMetadataMulti(QuiralInstance* inst, const QuiralMetadataPair* pairs) {
    GuardedEntry("SetMetadataMulti", kMainLogger, [=] {
        if (NullHandle(inst, kMainLogger, "plugtresil_SetMetadataMulti without valid instance")) return;
        CPluginInstance* instance = InstanceFromHandle(inst);
        api::ScopedInstanceName scope(instance->Name().c_str());
        framework::SetMetadataMultiEntry(instance->Processing(), pairs);
    });
}

const char* GetVarsXMLInst(QuiralInstance* inst) {
    return GuardedEntry("GetVarsXMLInst", kMainLogger, static_cast<const char*>(nullptr), [inst]() -> const char* {
        if (NullHandle(inst, kMainLogger, "plugtresil_GetVarsXMLInst without valid instance")) return nullptr;
        api::ScopedInstanceName scope(InstanceFromHandle(inst)->Name().c_str());
        return watermark::GetProcessDescriptionXML();
    });
}

} // namespace plugin
