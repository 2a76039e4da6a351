#pragma once

#include <cstdint>

#include "veldor/veldor_abi.h"

// The call shapes of the processing library and of a plug-in's getters, one alias per shape over
// the library's C interface, and one trampoline per shape: every call the package makes into a
// library goes through these, with the bound address first. int is a signed 32-bit integer,
// unsigned a 32-bit unsigned one. No trampoline checks its address: the callers call only what
// was bound.
namespace procloader::calls {

using GetStringFn = PFN_Veldor_GetVersion;                         // a text owned by the library
using GetUnsignedFn = PFN_Veldor_GetSampleRate;                    // also the plug-in's number getters
using GetUnsignedPtrFn = PFN_Veldor_GetPossibleChunkSizeInFrames;  // a list ended by 0
using SetLogSeverityFn = PFN_Veldor_SetLogSeverity;
using SetLoggerCallbackFn = PFN_Veldor_SetLoggerCallback;
using NewParametersFn = PFN_Veldor_NewParameters;
using FreeParametersFn = PFN_Veldor_FreeParameters;
using SetParameterFn = PFN_Veldor_SetParameter;
using GetParameterFn = PFN_Veldor_GetParameter;
using FreeParameterValueFn = PFN_Veldor_FreeParameterValue;
using NewBusFn = PFN_Veldor_NewBus;
using FreeBusFn = PFN_Veldor_FreeBus;
using SetInstanceBusFn = PFN_Veldor_SetInstanceBus;
using SetPresetManagerFn = PFN_Veldor_SetPresetManager;
using InitProcess2Fn = PFN_Veldor_InitProcess2;
using InitProcess3Fn = PFN_Veldor_InitProcess3;
using TerminateProcessFn = PFN_Veldor_TerminateProcess;
using ExitProcessFn = PFN_Veldor_ExitProcess;
using StartUpdateThreadFn = PFN_Veldor_StartUpdateThread;
using WaitUpdateThreadReadyFn = PFN_Veldor_WaitUpdateThreadReady;
using StopUpdateThreadFn = PFN_Veldor_StopUpdateThread;
using ProcessAudioFn = PFN_Veldor_ProcessAudio;
using ProcessAudioPlanarFn = PFN_Veldor_ProcessAudio_Planar;
using GetBufferFn = PFN_Veldor_GetBufferIn;  // GetBufferIn and GetBufferOut
using GetEstimatedDelayFn = PFN_Veldor_GetEstimatedDelay;
using GetProcessChunkFramesFn = PFN_Veldor_GetProcessChunkFrames;
using SaveStateFn = PFN_Veldor_SaveState;
using SetMetadataFn = PFN_Veldor_SetMetadata;
using GetMetadataInfosFn = PFN_Veldor_GetMetadataInfos;
using FreeMetadataInfosFn = PFN_Veldor_FreeMetadataInfos;
using InformChangeFn = PFN_Veldor_PresetManager_InformChange;
using NewClientFn = PFN_Veldor_NewClient;
using DeleteClientFn = PFN_Veldor_DeleteClient;
using ProcessJsonFn = PFN_Veldor_ProcessJson;
using FreeJsonAnswerFn = PFN_Veldor_FreeJsonAnswer;
using WebserverFn = PFN_Veldor_Webserver;
using WebserverStopFn = PFN_Veldor_Webserver_Stop;
using WebserverStatusFn = PFN_Veldor_Webserver_Status;
using WebserverTcp2Fn = PFN_Veldor_Webserver_tcp2;
using GetAudioConverterFn = PFN_Veldor_GetAudioConverter;
using FreeAudioConverterFn = PFN_Veldor_FreeAudioConverter;
using AudioConverterFromFn = PFN_Veldor_AudioConverter_From;
using AudioConverterToFn = PFN_Veldor_AudioConverter_To;
// Bound and handed out raw (the _Native operations), never called by the package.
using AudioConvertFromFn = PFN_Veldor_AudioConvertFrom;
using AudioConvertToFn = PFN_Veldor_AudioConvertTo;
using StereoToMonoFn = PFN_Veldor_StereoToMono;
using MonoToStereoFn = PFN_Veldor_MonoToStereo;
using StereoToMonoPlanarFn = PFN_Veldor_StereoToMono_Planar;
using MonoToStereoPlanarFn = PFN_Veldor_MonoToStereo_Planar;
using AudioMonoFromLiveStereoFn = PFN_Veldor_AudioMonoFromLiveStereo;
using AudioMonoToLiveStereoFn = PFN_Veldor_AudioMonoToLiveStereo;

// The plug-in's getters are read as unsigned, whatever sign the plug-in gives them.
using PluginGetStringFn = GetStringFn;
using PluginGetUnsignedFn = GetUnsignedFn;

inline const char* getString(GetStringFn f) {
    return f();
}
inline std::uint32_t getUnsigned(GetUnsignedFn f) {
    return f();
}
inline const std::uint32_t* getUnsignedPtr(GetUnsignedPtrFn f) {
    return f();
}
inline const std::uint32_t* nextUnsignedPtr(const std::uint32_t* p) {
    return p + 1;
}
inline void setLogSeverity(SetLogSeverityFn f, std::int32_t severity) {
    f(severity);
}
inline void setLoggerCallback(SetLoggerCallbackFn f, VeldorLogCallback callback) {
    f(callback);
}
inline VeldorParams* newParameters(NewParametersFn f) {
    return f();
}
inline void freeParameters(FreeParametersFn f, VeldorParams* params) {
    f(params);
}
inline void setParameter(SetParameterFn f, VeldorParams* params, const char* key, const char* value) {
    f(params, key, value);
}
inline char* getParameter(GetParameterFn f, VeldorParams* params, const char* key) {
    return f(params, key);
}
inline void freeParameterValue(FreeParameterValueFn f, char* value) {
    f(value);
}
inline VeldorBus* newBus(NewBusFn f) {
    return f();
}
inline void freeBus(FreeBusFn f, VeldorBus* bus) {
    f(bus);
}
inline void setInstanceBus(SetInstanceBusFn f, VeldorParams* params, VeldorBus* bus) {
    f(params, bus);
}
inline void setPresetManager(SetPresetManagerFn f, VeldorParams* params, VeldorPresetReadFn read,
                             VeldorPresetFreeFn freeText, VeldorPresetWriteFn write,
                             VeldorPresetExistsFn exists, VeldorPresetListFn list,
                             VeldorPresetFreeListFn freeList, VeldorPresetRemoveFn remove,
                             VeldorPresetRenameFn rename, std::int32_t readOnly, std::uintptr_t user) {
    f(params, read, freeText, write, exists, list, freeList, remove, rename, readOnly, user);
}
inline VeldorInstance* initProcess2(InitProcess2Fn f, const char* t1, const char* t2, const char* t3,
                                    const char* t4, const char* folder, VeldorParams* params) {
    return f(t1, t2, t3, t4, folder, params);
}
inline VeldorInstance* initProcess3(InitProcess3Fn f, const char* t1, const char* t2, const char* t3,
                                    const char* t4, const char* folder, VeldorParams* params,
                                    std::uint32_t framesPerChunk) {
    return f(t1, t2, t3, t4, folder, params, framesPerChunk);
}
inline std::int32_t terminateProcess(TerminateProcessFn f, VeldorInstance* inst) {
    return f(inst);
}
inline void exitProcess(ExitProcessFn f, VeldorInstance* inst) {
    f(inst);
}
// Returns when the library's update loop ends.
inline void startUpdateThread(StartUpdateThreadFn f, VeldorInstance* inst, std::uint32_t argument) {
    f(inst, argument);
}
inline std::int32_t waitUpdateThreadReady(WaitUpdateThreadReadyFn f, VeldorInstance* inst,
                                          std::int32_t milliseconds) {
    return f(inst, milliseconds);
}
inline void stopUpdateThread(StopUpdateThreadFn f, VeldorInstance* inst) {
    f(inst);
}
// The library processes its own input buffer into its own output buffer.
inline void processAudio(ProcessAudioFn f, VeldorInstance* inst) {
    f(inst, nullptr, nullptr);
}
inline float* getBuffer(GetBufferFn f, VeldorInstance* inst) {
    return f(inst);
}
inline std::int32_t getEstimatedDelay(GetEstimatedDelayFn f, VeldorInstance* inst) {
    return f(inst);
}
inline std::int32_t getProcessChunkFrames(GetProcessChunkFramesFn f, VeldorInstance* inst) {
    return f(inst);
}
inline std::int32_t saveState(SaveStateFn f, VeldorInstance* inst) {
    return f(inst);
}
inline void setMetadata(SetMetadataFn f, VeldorInstance* inst, const char* key, const char* value) {
    f(inst, key, value);
}
inline char** getMetadataInfos(GetMetadataInfosFn f, VeldorInstance* inst) {
    return f(inst);
}
inline char** nextMetadataInfo(char** p) {
    return p + 1;
}
inline void freeMetadataInfos(FreeMetadataInfosFn f, char** list) {
    f(list);
}
inline VeldorClient* newClient(NewClientFn f, VeldorInstance* inst) {
    return f(inst);
}
inline void deleteClient(DeleteClientFn f, VeldorClient* client) {
    f(client);
}
inline char* processJson(ProcessJsonFn f, VeldorClient* client, const char* json, std::int32_t* flag) {
    return f(client, json, flag);
}
inline void freeJsonAnswer(FreeJsonAnswerFn f, char* answer) {
    f(answer);
}
inline VeldorServerId webserver(WebserverFn f, std::uint32_t httpPort, std::uint32_t httpsPort,
                                VeldorInstance* inst) {
    return f(httpPort, httpsPort, inst);
}
inline std::int32_t webserver_Stop(WebserverStopFn f, VeldorServerId id, std::int32_t milliseconds) {
    return f(id, milliseconds);
}
inline std::int32_t webserver_Status(WebserverStatusFn f, VeldorServerId id) {
    return f(id);
}
inline VeldorServerId webserver_tcp2(WebserverTcp2Fn f, std::int32_t a, std::int32_t b, const char* text,
                                     std::uint32_t n, VeldorParams* params) {
    return f(a, b, text, n, params);
}
inline VeldorConverter* getAudioConverter(GetAudioConverterFn f, std::int32_t format, std::int64_t a,
                                          std::int64_t b, std::int64_t c, std::int32_t mode) {
    return f(format, a, b, c, mode);
}
inline void freeAudioConverter(FreeAudioConverterFn f, VeldorConverter* converter) {
    f(converter);
}
inline void audioConverterFrom(AudioConverterFromFn f, VeldorConverter* converter, const std::uint8_t* in,
                               float* out) {
    f(converter, in, out);
}
inline void audioConverterTo(AudioConverterToFn f, VeldorConverter* converter, const float* in,
                             std::uint8_t* out) {
    f(converter, in, out);
}

}  // namespace procloader::calls

// [any-thread] The log callback handed to every library the package loads: hands the severity and
// a copy of the text to the logger of the last RegisterLogger, or drops the record when none was
// registered. The text is the library's, read during the call only.
extern "C" void go_log(std::int32_t severity, const char* text);
