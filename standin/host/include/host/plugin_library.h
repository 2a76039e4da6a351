#pragma once
// Loading of the watermark plug-in library by path, as the host does it: find the exports,
// take the descriptor from QUIRAL_Plugin_Init and check it before anything is called through it.
// [control-thread] loading; the loaded library is a plain value that stays valid until the
// process ends (libraries are never unloaded).

#include <string>

#include "api/plugin_abi.h"
#include "platform/dynlib.h"

namespace host {

struct PluginExports {
    QuiralPluginInitFn init = nullptr;
    QuiralPluginTextFn getName = nullptr;
    QuiralPluginTextFn getVersion = nullptr;
    QuiralPluginNumberFn getFlags = nullptr;
    QuiralPluginNumberFn getInsertPosition = nullptr;
    QuiralPluginNumberFn getChannelCount = nullptr;
    QuiralPluginNumberFn getAudioInputCount = nullptr;
    QuiralPluginNumberFn getAudioOutputCount = nullptr;
    QuiralPluginNumberFn getSampleRate = nullptr;
};

class PluginLibrary {
  public:
    // Loads the library at an absolute path and checks it: every export present, the descriptor's
    // size 432 and interface version 9, no null entry in the table. On failure the library is
    // invalid and error() says why.
    static PluginLibrary Load(const std::string& absolute_path);

    bool valid() const { return descriptor_ != nullptr; }
    const std::string& error() const { return error_; }
    const PluginExports& exports() const { return exports_; }
    const PluginDescriptor& descriptor() const { return *descriptor_; }
    const PluginFunctionTable& table() const { return descriptor_->Functions; }
    const platform::DynamicLibrary& library() const { return library_; }

  private:
    platform::DynamicLibrary library_;
    PluginExports exports_;
    const PluginDescriptor* descriptor_ = nullptr;
    std::string error_;
};

// The exported names, in the order of PluginExports.
inline constexpr const char* kPluginExportNames[] = {
    "QUIRAL_Plugin_Init",
    "QUIRAL_Plugin_GetName",
    "QUIRAL_Plugin_GetVersion",
    "QUIRAL_Plugin_GetFlags",
    "QUIRAL_Plugin_GetInsertPosition",
    "QUIRAL_Plugin_GetChannelCount",
    "QUIRAL_Plugin_GetAudioInputCount",
    "QUIRAL_Plugin_GetAudioOutputCount",
    "QUIRAL_Plugin_GetSampleRate",
};

}  // namespace host
