#pragma once
// One instance of a plug-in as the audio processing library holds it: the plug-in loaded by path
// and checked, its logging connected, StaticInit, the host record with the stand-in's services,
// a parameters object, CreateInstance3 with a storage folder; later the update over a service
// context of its own, JSON clients, and the host's teardown order. The instance runner and the
// processing library stand-in both build on it.
//
// Threads: [control-thread] every member, one call at a time; StartUpdate and StopUpdate may come
// from another thread than Create (the processing library's update thread) as long as the calls
// do not overlap. table() is for any thread (ProcessAudio on the audio thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/plugin_abi.h"
#include "host/host_record.h"
#include "host/plugin_library.h"
#include "host/services.h"

namespace host {

struct PluginInstanceOptions {
    std::string pluginPath;  // absolute path of the plug-in library, UTF-8
    std::uint32_t framesPerChunk = 64;
    std::filesystem::path storageFolder;                          // the instance's folder; empty: none
    std::vector<std::pair<std::string, std::string>> parameters;  // SetParameter, in this order
    std::string instanceName = "main";                            // the host's second text
    std::int32_t logSeverity = 4;                                 // SetLogSeverity (4 = INFO)
    QuiralHostLogCallback log = nullptr;                          // null: LogSink::Callback
    // Runs on the parameters object before CreateInstance3 (a preset manager is attached here).
    std::function<void(const PluginFunctionTable&, QuiralParams*)> configure;
};

class PluginInstance {
  public:
    // Loads the plug-in and creates the instance; null with the reason in *error when a step fails
    // (the steps already taken are undone). A failing StaticInit is not fatal: the plug-in then
    // passes the audio unchanged; staticInitResult() tells.
    static std::unique_ptr<PluginInstance> Create(const PluginInstanceOptions& options, std::string* error);
    // Close.
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    int staticInitResult() const { return staticInit_; }
    std::uint32_t framesPerChunk() const { return frames_; }
    const PluginFunctionTable& table() const { return plugin_.table(); }
    const PluginLibrary& library() const { return plugin_; }
    QuiralInstance* instance() const { return instance_; }

    // StartUpdate over a new service context; nothing while the update runs.
    void StartUpdate();
    // StopUpdate and TerminateUpdate, then the service context goes; nothing when not updating.
    void StopUpdate();
    bool updating() const { return services_ != nullptr; }

    // One JSON request through `client`: the answer text (empty for a null answer); *changed
    // (when given) tells whether the plug-in reported changed settings.
    std::string Json(QuiralClient* client, std::string_view request, bool* changed = nullptr) const;

    // TerminateInstance (once): its result.
    int Terminate();
    // StopUpdate, DeleteInstance, StaticExit; afterwards only the destructor may be called.
    void Close();

  private:
    PluginInstance() = default;

    PluginLibrary plugin_;
    HostInfo hostInfo_{};
    std::uint32_t frames_ = 0;
    int staticInit_ = 0;
    bool staticInitCalled_ = false;
    QuiralInstance* instance_ = nullptr;
    std::unique_ptr<CServiceContext> services_;
    bool terminated_ = false;
    int terminateResult_ = 0;
};

}  // namespace host
