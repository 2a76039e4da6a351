/*
 * Declares the entries that the descriptor's table points to, so a changed signature here must
 * also fit the table's type. A handle from CreateInstance or CreateInstance3 is passed to the
 * other entries until DeleteInstance ends it. Clients hang on an instance and must be deleted
 * before it. Lists and JSON answers belong to the host until it gives them back through the
 * matching Free entry, while the XML texts are const and have no such entry.
 */
#pragma once
// The per-instance entries of the function table. The instance's life (creation, update, audio,
// delay, tracing, auxiliary outputs, termination, deletion) is in instance_life_entries.cpp; the
// client, metadata and state entries in instance_entries.cpp.

#include <cstdint>

#include "api/plugin_abi.h"

namespace plugin {

QuiralInstance* CreateInstance(const HostInfo* host, const char* text1, const char* text2, const char* text3,
                               const char* text4, const char16_t* storage_path, QuiralParams* params);
// Differs from CreateInstance only in letting the host choose the frames per chunk.
QuiralInstance* CreateInstance3(const HostInfo* host, const char* text1, const char* text2, const char* text3,
                                const char* text4, const char16_t* storage_path, QuiralParams* params,
                                std::uint32_t frames_per_chunk);
std::int32_t TerminateInstance(QuiralInstance* inst);
// Ends the handle: no entry may be called with it afterwards, nor with a client still attached to
// it.
void DeleteInstance(QuiralInstance* inst);
void SetMetadata(QuiralInstance* inst, const char* key, const char* value);
char** GetMetadataInfos(QuiralInstance* inst);
void FreeMetadataInfos(QuiralInstance* inst, char** list);
void StartUpdate(QuiralInstance* inst, void* host_context);
void StopUpdate(QuiralInstance* inst);
void ProcessAudio(QuiralInstance* inst, const float* input, float* output);
std::int32_t GetEstimatedDelay(QuiralInstance* inst);
QuiralClient* NewClient(QuiralInstance* inst);
void DeleteClient(QuiralClient* client);
char* ProcessJson(QuiralClient* client, const char* json, std::int32_t* changed);
void FreeJsonAnswer(char* answer);
std::int32_t LoadState(QuiralInstance* inst);
std::int32_t SaveState(QuiralInstance* inst);
const char* GetVarsXML();
std::int32_t GetProcessChunkFrames(QuiralInstance* inst);
void SetMetadataMulti(QuiralInstance* inst, const QuiralMetadataPair* pairs);
std::int32_t IsOperating(QuiralInstance* inst);
void TerminateUpdate(QuiralInstance* inst);
void SetTracing(QuiralInstance* inst, std::uint64_t provider);
// The id is read as raw bytes and may be null; see ReadActivityId for what a null pointer gives.
void SetTracingProcessActivity(QuiralInstance* inst, const std::uint8_t* activity_id16);
void SetTracingOtherActivity(QuiralInstance* inst, const std::uint8_t* activity_id16);
AuxOutputInfo** GetAuxOutputInfos(QuiralInstance* inst);
void FreeAuxOutputInfos(QuiralInstance* inst, AuxOutputInfo** list);
std::int32_t ActivateAuxiliaryAudioID(QuiralInstance* inst, const char* id, std::int32_t on);
std::int32_t IsActivatedAuxiliaryAudioID(QuiralInstance* inst, const char* id);
std::int32_t GetEstimatedDelayAuxiliaryAudioID(QuiralInstance* inst, const char* id);
const char* GetVarsXMLInst(QuiralInstance* inst);
std::int32_t ForcePluginState(QuiralInstance* inst, std::uint32_t state);

}  // namespace plugin
