// The per-instance entries of the instance's life: creation, update, audio, delay, forced state,
// tracing, auxiliary outputs, termination and deletion. Each entry tests its handle, works under
// the instance's name and lets no exception out.

#include <cstdlib>
#include <cstring>
#include <string>

#include "api/entry_guard.h"
#include "api/library_entries.h"
#include "instance_entries.h"
#include "instance_entry.h"
#include "platform/trace.h"
#include "watermark/plugin_instance.h"

namespace plugin {

namespace {

using api::GuardedEntry;
using api::kAudioLogger;
using api::kMainLogger;
using watermark::CPluginInstance;

// The common part of both creation entries. It may throw, because each caller runs it inside
// GuardedEntry, which answers the host with a null handle.
QuiralInstance* Create(const HostInfo* host, const char* text2, const char16_t* storagePath,
                       QuiralParams* params, std::uint32_t frames) {
    api::CParameters* parameters = api::ParamsFromHandle(params);
    // The parameters are dereferenced just below, so a null object has to be turned away here.
    if (parameters == nullptr) throw std::invalid_argument("no parameters object");
    return watermark::HandleFromInstance(
        watermark::CreatePluginInstance(host, text2, storagePath, *parameters, frames));
}

// A null pointer skips the copy and gives a default-constructed id. Otherwise the host must supply
// as many bytes as the id holds; memcpy puts no demand on their alignment.
platform::ActivityId ReadActivityId(const std::uint8_t* bytes) {
    platform::ActivityId id;
    if (bytes != nullptr) std::memcpy(id.bytes.data(), bytes, id.bytes.size());
    return id;
}

// Uses malloc because FreeAuxOutputInfos releases the copy with std::free; new would not match.
// The extra byte takes the terminating zero, so a text of 4 characters needs 5 bytes.
char* CopyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// This form has no chunk argument, so it always asks for 64 frames. Of the four texts just text2
// is used.
QuiralInstance* CreateInstance(const HostInfo* host, const char*, const char* text2, const char*, const char*,
                               const char16_t* storage_path, QuiralParams* params) {
    return GuardedEntry("CreateInstance", kMainLogger, static_cast<QuiralInstance*>(nullptr),
                        [&] { return Create(host, text2, storage_path, params, 64); });
}

QuiralInstance* CreateInstance3(const HostInfo* host, const char*, const char* text2, const char*,
                                const char*, const char16_t* storage_path, QuiralParams* params,
                                std::uint32_t frames_per_chunk) {
    return GuardedEntry("CreateInstance3", kMainLogger, static_cast<QuiralInstance*>(nullptr),
                        [&] { return Create(host, text2, storage_path, params, frames_per_chunk); });
}

// The -1 answers a null handle or an exception; any other result is the instance's own. The object
// stays allocated until DeleteInstance.
std::int32_t TerminateInstance(QuiralInstance* inst) {
    return InstanceEntry<"TerminateInstance">(
        inst, -1, [](CPluginInstance& instance) { return instance.TerminateInstance(); });
}

void DeleteInstance(QuiralInstance* inst) {
    // Does not use InstanceEntry, whose name context would still be set during the delete. That
    // context is made from the instance's own name string, so UnderInstanceName has to end, and
    // put the previous context back, before the object goes.
    GuardedEntry("DeleteInstance", kMainLogger, [inst] {
        if (MissingHandle<"DeleteInstance">(inst)) return;
        UnderInstanceName(inst, [](CPluginInstance& instance) { instance.PrepareDelete(); });
        // The instance goes also when its last words threw.
        delete watermark::InstanceFromHandle(inst);
    });
}

void StartUpdate(QuiralInstance* inst, void* host_context) {
    InstanceEntry<"StartUpdate">(
        inst, [host_context](CPluginInstance& instance) { instance.StartUpdate(host_context); });
}

void StopUpdate(QuiralInstance* inst) {
    InstanceEntry<"StopUpdate">(inst, [](CPluginInstance& instance) { instance.StopUpdate(); });
}

void TerminateUpdate(QuiralInstance* inst) {
    InstanceEntry<"TerminateUpdate">(inst, [](CPluginInstance& instance) { instance.TerminateUpdate(); });
}

// Works through the audio logger instead of the main one, for the null-handle message and for
// exceptions. The call carries no frame count; the host can ask GetProcessChunkFrames for the
// instance's chunk length.
void ProcessAudio(QuiralInstance* inst, const float* input, float* output) {
    InstanceEntry<"ProcessAudio", kAudioLogger>(
        inst, [=](CPluginInstance& instance) { instance.ProcessAudio(input, output); });
}

// Shares EstimatedDelay with the auxiliary entry further down, which passes an output's id. The 0
// for a null handle looks the same as a delay of 0.
std::int32_t GetEstimatedDelay(QuiralInstance* inst) {
    return InstanceEntry<"GetEstimatedDelay">(
        inst, 0, [](CPluginInstance& instance) { return instance.EstimatedDelay(std::string()); });
}

std::int32_t GetProcessChunkFrames(QuiralInstance* inst) {
    return InstanceEntry<"GetProcessChunkFrames">(
        inst, 0, [](CPluginInstance& instance) { return instance.Processing().FramesPerChunk(); });
}

// The operating and tracing entries take a null handle without a word.
std::int32_t IsOperating(QuiralInstance* inst) {
    return InstanceEntry<"IsOperating", kMainLogger, NullHandle::kQuiet>(
        inst, 0, [](CPluginInstance& instance) { return instance.Processing().IsOperating() ? 1 : 0; });
}

// The state arrives unsigned and is passed on signed with its bits unchanged: 0xFFFFFFFF becomes
// -1.
std::int32_t ForcePluginState(QuiralInstance* inst, std::uint32_t state) {
    return InstanceEntry<"ForcePluginState">(inst, 0, [state](CPluginInstance& instance) {
        return instance.Processing().ForcePluginState(static_cast<std::int32_t>(state));
    });
}

void SetTracing(QuiralInstance* inst, std::uint64_t provider) {
    InstanceEntry<"SetTracing", kMainLogger, NullHandle::kQuiet>(inst, [provider](CPluginInstance& instance) {
        // Both activities get the same provider, while their ids are set separately by the two
        // entries below.
        instance.Processing().ProcessActivity().SetProvider(provider);
        instance.Processing().OtherActivity().SetProvider(provider);
    });
}

void SetTracingProcessActivity(QuiralInstance* inst, const std::uint8_t* activity_id16) {
    const platform::ActivityId id = ReadActivityId(activity_id16);  // read before anything else
    InstanceEntry<"SetTracingProcessActivity", kMainLogger, NullHandle::kQuiet>(
        inst, [&id](CPluginInstance& instance) { instance.Processing().ProcessActivity().SetActivity(id); });
}

void SetTracingOtherActivity(QuiralInstance* inst, const std::uint8_t* activity_id16) {
    // The bytes are copied before the handle is tested, so the pointer must be null or readable
    // even when the handle is null. The lambda can hold the copy by reference because it runs
    // before this function returns.
    const platform::ActivityId id = ReadActivityId(activity_id16);
    InstanceEntry<"SetTracingOtherActivity", kMainLogger, NullHandle::kQuiet>(
        inst, [&id](CPluginInstance& instance) { instance.Processing().OtherActivity().SetActivity(id); });
}

AuxOutputInfo** GetAuxOutputInfos(QuiralInstance* inst) {
    return InstanceEntry<"GetAuxOutputInfos">(
        inst, static_cast<AuxOutputInfo**>(nullptr), [inst](CPluginInstance& instance) -> AuxOutputInfo** {
            const auto& outputs = instance.Processing().AuxOutputs();
            // An instance without auxiliary outputs answers null, not an empty list, and
            // FreeAuxOutputInfos accepts that null.
            if (outputs.empty()) return nullptr;
            // One slot more than there are outputs, all zeroed by calloc, so the list ends with a
            // null pointer: 2 outputs give 3 slots with list[2] null. The zeroes also mark the end
            // of a list that is only partly built.
            auto** list =
                static_cast<AuxOutputInfo**>(std::calloc(outputs.size() + 1, sizeof(AuxOutputInfo*)));
            if (list == nullptr) throw std::bad_alloc();
            try {
                for (std::size_t i = 0; i < outputs.size(); ++i) {
                    auto* info = static_cast<AuxOutputInfo*>(std::calloc(1, sizeof(AuxOutputInfo)));
                    if (info == nullptr) throw std::bad_alloc();
                    // Stored before its texts are copied, so that the cleanup finds it if CopyText
                    // throws. The record is zeroed, so a text not yet copied is null, which free
                    // accepts.
                    list[i] = info;
                    info->Id = CopyText(outputs[i].id);
                    info->Name = CopyText(outputs[i].name);
                    info->SampleRate = outputs[i].sampleRate;
                    info->ChannelCount = outputs[i].channelCount;
                    // Borrowed, not copied: the output keeps ownership of the samples, and freeing
                    // the list leaves them alone. The host must not free this pointer or use it
                    // after the output has let go of the buffer.
                    info->Buffer = outputs[i].buffer.get();
                }
            } catch (...) {
                // The handle is known to be non-null here, so this call does release the list. If
                // the second output fails before its record is stored, list[1] is still null and
                // the walk stops after the first record.
                FreeAuxOutputInfos(inst, list);
                throw;
            }
            return list;
        });
}

void FreeAuxOutputInfos(QuiralInstance* inst, AuxOutputInfo** list) {
    InstanceEntry<"FreeAuxOutputInfos">(inst, [list](CPluginInstance&) {
        if (list == nullptr) return;
        // Walks to the null terminator, so the host must return the list as it got it; a null
        // written into an earlier slot would end the walk there. The texts go before the record
        // that points to them.
        for (AuxOutputInfo** it = list; *it != nullptr; ++it) {
            std::free((*it)->Id);
            std::free((*it)->Name);
            std::free(*it);
        }
        std::free(list);
    });
}

std::int32_t ActivateAuxiliaryAudioID(QuiralInstance* inst, const char* id, std::int32_t on) {
    return InstanceEntry<"ActivateAuxiliaryAudioID">(inst, -1, [=](CPluginInstance& instance) {
        // Here 0 means success and 1 a refusal, the reverse of the 1 and 0 of
        // IsActivatedAuxiliaryAudioID. Any non-zero `on` activates.
        return instance.Processing().ActivateAuxOutput(id != nullptr ? id : "", on != 0) ? 0 : 1;
    });
}

std::int32_t IsActivatedAuxiliaryAudioID(QuiralInstance* inst, const char* id) {
    return InstanceEntry<"IsActivatedAuxiliaryAudioID">(inst, 0, [id](CPluginInstance& instance) {
        // A std::string cannot be built from a null pointer, so a null id is replaced first.
        const std::string wanted = id != nullptr ? id : "";
        for (const auto& output : instance.Processing().AuxOutputs()) {
            // The first output with the id decides. An unknown id gives 0, just as an inactive
            // output does.
            if (output.id == wanted) return output.active ? 1 : 0;
        }
        return 0;
    });
}

std::int32_t GetEstimatedDelayAuxiliaryAudioID(QuiralInstance* inst, const char* id) {
    return InstanceEntry<"GetEstimatedDelayAuxiliaryAudioID">(inst, 0, [id](CPluginInstance& instance) {
        // Replaces a null id for the same reason as above, then takes the same path as
        // GetEstimatedDelay.
        return instance.EstimatedDelay(id != nullptr ? id : "");
    });
}

}  // namespace plugin
