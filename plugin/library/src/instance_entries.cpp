/*
 * Carries the host's metadata, client, JSON, state and description calls to the processing object
 * of an instance. Most entries go through InstanceEntry, which tests the handle, sets the
 * instance's name as context and turns an exception into the neutral result given here. A client
 * made by NewClient keeps a pointer to its instance, and ProcessJson reaches the processing object
 * through it.
 */
#include "instance_entries.h"

#include <cstdlib>

#include "framework/json_clients.h"
#include "instance_entry.h"
#include "watermark/plugin_instance.h"
#include "watermark/processing_description.h"
#include "watermark/wm_forms.h"

namespace plugin {

using watermark::CPluginInstance;

void SetMetadata(QuiralInstance* inst, const char* key, const char* value) {
    InstanceEntry<"SetMetadata">(inst, [=](CPluginInstance& instance) {
        framework::SetMetadataEntry(instance.Processing(), key, value);
    });
}

char** GetMetadataInfos(QuiralInstance* inst) {
    return InstanceEntry<"GetMetadataInfos">(
        inst, static_cast<char**>(nullptr), [](CPluginInstance& instance) {
            return framework::NewMetadataInfoListOf(instance.Processing().GetMetadataInfoList());
        });
}

// The list itself needs nothing from the instance, but a null handle ends the call before anything
// is freed, so the host must pass a live one.
void FreeMetadataInfos(QuiralInstance* inst, char** list) {
    InstanceEntry<"FreeMetadataInfos">(inst,
                                       [list](CPluginInstance&) { framework::FreeMetadataInfoList(list); });
}

QuiralClient* NewClient(QuiralInstance* inst) {
    return InstanceEntry<"NewClient">(
        inst, static_cast<QuiralClient*>(nullptr), [](CPluginInstance& instance) {
            // Each client gets a state of its own, so two clients of one instance do not share it.
            return reinterpret_cast<QuiralClient*>(new CJsonClient{&instance, {}});
        });
}

void DeleteClient(QuiralClient* client) {
    // The name context comes from the client's instance, not from the client, so it outlasts this
    // delete. The instance must still exist.
    InstanceEntry<"DeleteClient">(client, [](CJsonClient& c) { delete &c; });
}

char* ProcessJson(QuiralClient* client, const char* json, std::int32_t* changed) {
    // Cleared before the handle test, so the host reads 0 with a null client too.
    if (changed != nullptr) *changed = 0;
    return InstanceEntry<"ProcessJson">(client, static_cast<char*>(nullptr), [=](CJsonClient& c) {
        watermark::CWatermarkProcessing& processing = c.instance->Processing();
        return framework::RunClientJson<watermark::WmForms>(processing, processing.State(), c.state, json,
                                                            changed);
    });
}

// The answer must come from malloc. A null answer, as ProcessJson gives for a null client, is
// accepted by free.
void FreeJsonAnswer(char* answer) {
    std::free(answer);
}

std::int32_t LoadState(QuiralInstance* inst) {
    // A 0 stands for a failed load, a null handle and an exception alike.
    return InstanceEntry<"LoadState">(
        inst, 0, [](CPluginInstance& instance) { return instance.Processing().LoadState() ? 1 : 0; });
}

std::int32_t SaveState(QuiralInstance* inst) {
    return InstanceEntry<"SaveState">(
        inst, 0, [](CPluginInstance& instance) { return instance.Processing().SaveState() ? 1 : 0; });
}

const char* GetVarsXML() {
    return watermark::GetProcessDescriptionXML();
}

void SetMetadataMulti(QuiralInstance* inst, const QuiralMetadataPair* pairs) {
    InstanceEntry<"SetMetadataMulti">(inst, [pairs](CPluginInstance& instance) {
        framework::SetMetadataMultiEntry(instance.Processing(), pairs);
    });
}

const char* GetVarsXMLInst(QuiralInstance* inst) {
    return InstanceEntry<"GetVarsXMLInst">(inst, static_cast<const char*>(nullptr), [](CPluginInstance&) {
        return watermark::GetProcessDescriptionXML();
    });
}

}  // namespace plugin
