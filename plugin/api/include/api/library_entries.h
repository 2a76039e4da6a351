#pragma once
// The library-wide entries of the plug-in's function table (api/plugin_abi.h gives their slots,
// threads and ownership): set-up, compatibility, logging, parameters and the preset manager.
// Each one is guarded: no exception leaves it. None sets the instance-name context.

#include <cstdint>

#include "api/plugin_abi.h"

namespace api {

class CParameters;

// Reference-counted set-up under the library mutex. The first call (count 0 -> 1) loads the
// wrapper library for the CPU level; its answer is stored and returned by later calls until
// StaticExit brings the count back to 0. A throwing load stores 0.
std::int32_t StaticInit();
void StaticExit();
std::int32_t CheckCompatibility(const HostInfo* host);
void SetLoggerCallback(QuiralHostLogCallback callback);
void SetLogSeverityEntry(std::int32_t severity);
std::int32_t GetPluginFlags();
const std::int32_t* GetPossibleChunkSizeInFrames();

QuiralParams* NewParameters();
void FreeParameters(QuiralParams* params);
void SetParameter(QuiralParams* params, const char* key, const char* value);
char* GetParameter(QuiralParams* params, const char* key);
void FreeParameterValue(char* text);
void SetPresetManager(QuiralParams* params, const char* folder_name, QuiralPresetReadFn read,
                      QuiralPresetFreeFn free_text, QuiralPresetWriteFn write, QuiralPresetExistsFn exists,
                      QuiralPresetListFn list, QuiralPresetFreeListFn free_list, QuiralPresetRemoveFn remove,
                      QuiralPresetRenameFn rename, std::int32_t read_only, void* user);

// The parameters object behind a handle, and back.
CParameters* ParamsFromHandle(QuiralParams* params) noexcept;
QuiralParams* HandleFromParams(CParameters* params) noexcept;

// The frames-per-chunk values that an instance accepts, ended by 0.
inline constexpr std::int32_t kPossibleChunkSizes[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256, 0};

// Compatibility level of the host's settings handling that the plug-in needs.
inline constexpr std::int32_t kRequiredVarsCompatibility = 2;

}  // namespace api
