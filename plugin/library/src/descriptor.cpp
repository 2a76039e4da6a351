// The plug-in library's exports, its descriptor and its function table.

#include "api/library_entries.h"
#include "api/plugin_abi.h"
#include "instance_entries.h"
#include "platform/library_export.h"

namespace {

// Fills two places in the table, after GetVarsXML and after GetVarsXMLInst, and does nothing when
// called. Neither place can be dropped: the initializer is positional, so each later entry would
// move up one slot and the host would call the wrong function.
void ReservedEntry() {}

// The values are matched to PluginDescriptor by position, so their order must follow the struct in
// api/plugin_abi.h. The two version fields change together: 0x01020000 holds 1, 2 and 0 in its top
// three bytes, as "1.2.0" does in text. The chunk size of 64 is also the number that
// CreateInstance passes on for hosts that name none, so the two must agree.
const PluginDescriptor kDescriptor = {
    432,                 // StructSize
    9,                   // ApiVersion
    4,                   // InsertPosition
    3,                   // Flags
    "QUIRAL Tresil.NX",  // NameText
    0x01020000,          // VersionNumber
    0,
    "1.2.0",  // Version
    64,       // ChunkSizeInFrames
    2,        // ChannelCount
    1,        // AudioInputCount
    1,        // AudioOutputCount
    48000,    // SampleRate
    0,
    {
        &api::StaticInit,
        &api::StaticExit,
        &api::CheckCompatibility,
        &api::SetLoggerCallback,
        &api::SetLogSeverityEntry,
        &api::NewParameters,
        &api::FreeParameters,
        &api::SetParameter,
        &api::GetParameter,
        &api::FreeParameterValue,
        &plugin::CreateInstance,
        &plugin::TerminateInstance,
        &plugin::DeleteInstance,
        &plugin::SetMetadata,
        &plugin::GetMetadataInfos,
        &plugin::FreeMetadataInfos,
        &plugin::StartUpdate,
        &plugin::StopUpdate,
        &api::GetPluginFlags,
        &plugin::ProcessAudio,
        &plugin::GetEstimatedDelay,
        &plugin::NewClient,
        &plugin::DeleteClient,
        &plugin::ProcessJson,
        &plugin::FreeJsonAnswer,
        &plugin::LoadState,
        &plugin::SaveState,
        &plugin::GetVarsXML,
        &ReservedEntry,
        &plugin::CreateInstance3,
        &api::GetPossibleChunkSizeInFrames,
        &plugin::GetProcessChunkFrames,
        &api::SetPresetManager,
        &plugin::SetMetadataMulti,
        &plugin::IsOperating,
        &plugin::TerminateUpdate,
        &plugin::SetTracing,
        &plugin::SetTracingProcessActivity,
        &plugin::SetTracingOtherActivity,
        &plugin::GetAuxOutputInfos,
        &plugin::FreeAuxOutputInfos,
        &plugin::ActivateAuxiliaryAudioID,
        &plugin::IsActivatedAuxiliaryAudioID,
        &plugin::GetEstimatedDelayAuxiliaryAudioID,
        &plugin::GetVarsXMLInst,
        &ReservedEntry,
        &plugin::ForcePluginState,
    },
};

}  // namespace

#define QUIRAL_EXPORT PLATFORM_C_EXPORT

// Hands out the address of the one constant object, which stays valid while the library is loaded;
// the host must neither change nor free it. The exports below read single fields of the same
// object, so their answers agree with the table.
QUIRAL_EXPORT const PluginDescriptor* QUIRAL_Plugin_Init(void) {
    return &kDescriptor;
}
// The text is a string literal with the descriptor's lifetime, so the caller does not free it.
QUIRAL_EXPORT const char* QUIRAL_Plugin_GetName(void) {
    return kDescriptor.NameText;
}
QUIRAL_EXPORT const char* QUIRAL_Plugin_GetVersion(void) {
    return kDescriptor.Version;
}
QUIRAL_EXPORT int32_t QUIRAL_Plugin_GetFlags(void) {
    return kDescriptor.Flags;
}
QUIRAL_EXPORT int32_t QUIRAL_Plugin_GetInsertPosition(void) {
    return kDescriptor.InsertPosition;
}
// The cast fits the field to the exported int32_t; the values here are small enough to pass
// unchanged.
QUIRAL_EXPORT int32_t QUIRAL_Plugin_GetChannelCount(void) {
    return static_cast<int32_t>(kDescriptor.ChannelCount);
}
QUIRAL_EXPORT int32_t QUIRAL_Plugin_GetAudioInputCount(void) {
    return static_cast<int32_t>(kDescriptor.AudioInputCount);
}
QUIRAL_EXPORT int32_t QUIRAL_Plugin_GetAudioOutputCount(void) {
    return static_cast<int32_t>(kDescriptor.AudioOutputCount);
}
QUIRAL_EXPORT int32_t QUIRAL_Plugin_GetSampleRate(void) {
    return static_cast<int32_t>(kDescriptor.SampleRate);
}
