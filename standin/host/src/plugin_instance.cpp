/*
 * Takes a plug-in from library file to live instance and down again. Create loads the library,
 * sets up logging, runs StaticInit, has the host record checked and then makes the instance. When
 * a step fails, the half-built object is destroyed, and its Close undoes just the steps that the
 * members show as done. StartUpdate and StopUpdate bracket the life of the service context.
 */
#include "host/plugin_instance.h"

#include "host/log_sink.h"

namespace host {

std::unique_ptr<PluginInstance> PluginInstance::Create(const PluginInstanceOptions& options,
                                                       std::string* error) {
    auto fail = [error](std::string why) -> std::unique_ptr<PluginInstance> {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    std::unique_ptr<PluginInstance> created(new PluginInstance());
    created->plugin_ = PluginLibrary::Load(options.pluginPath);
    if (!created->plugin_.valid()) return fail(created->plugin_.error());
    const PluginFunctionTable& t = created->plugin_.table();

    // Logging is set up before StaticInit, so that lines logged there already reach the callback.
    t.SetLogSeverity(options.logSeverity);
    t.SetLoggerCallback(options.log != nullptr ? options.log : &LogSink::Callback);
    created->staticInit_ = t.StaticInit();
    // Set whatever StaticInit answered, so that Close pairs the call with StaticExit even when a
    // later step fails.
    created->staticInitCalled_ = true;

    // The record carries the host's services; the plug-in keeps its address for the instance.
    created->hostInfo_ = MakeHostRecord();
    FillServiceEntries(created->hostInfo_);
    if (t.CheckCompatibility(&created->hostInfo_) != 1) return fail("the plug-in refused the host record");

    QuiralParams* params = t.NewParameters();
    if (params == nullptr) return fail("NewParameters answered null");
    for (const auto& [key, value] : options.parameters)
        t.SetParameter(params, key.c_str(), value.c_str());
    if (options.configure) options.configure(t, params);
    const std::u16string storage =
        options.storageFolder.empty() ? std::u16string() : options.storageFolder.u16string();
    created->frames_ = options.framesPerChunk;
    created->instance_ = t.CreateInstance3(
        &created->hostInfo_, "standin chain", options.instanceName.c_str(), "standin device", "standin-0",
        storage.empty() ? nullptr : storage.c_str(), params, options.framesPerChunk);
    // Instances keep their own copy of the parameters.
    t.FreeParameters(params);
    if (created->instance_ == nullptr) return fail("CreateInstance3 answered null (see the plug-in's log)");
    return created;
}

PluginInstance::~PluginInstance() {
    Close();
}

void PluginInstance::StartUpdate() {
    // A second start without a stop between is ignored; it would otherwise replace a context still
    // in use.
    if (instance_ == nullptr || services_ != nullptr) return;
    services_ = std::make_unique<CServiceContext>();
    table().StartUpdate(instance_, services_.get());
}

void PluginInstance::StopUpdate() {
    if (instance_ == nullptr || services_ == nullptr) return;
    table().StopUpdate(instance_);
    table().TerminateUpdate(instance_);
    // Only after TerminateUpdate: the plug-in has released every object of the services.
    services_.reset();
}

// The answer is the plug-in's memory: it is copied, then given back through the plug-in's own
// FreeJsonAnswer. A null client gives an empty string and leaves *changed untouched; a null answer
// also gives one, but with *changed set.
std::string PluginInstance::Json(QuiralClient* client, std::string_view request, bool* changed) const {
    if (client == nullptr) return {};
    // A string_view need not end in a zero, which c_str() guarantees.
    const std::string text(request);
    std::int32_t changedFlag = 0;
    char* answer = table().ProcessJson(client, text.c_str(), &changedFlag);
    if (changed != nullptr) *changed = changedFlag != 0;
    if (answer == nullptr) return {};
    std::string copy(answer);
    table().FreeJsonAnswer(answer);
    return copy;
}

int PluginInstance::Terminate() {
    // The plug-in is asked once; later calls repeat the stored result.
    if (instance_ == nullptr || terminated_) return terminateResult_;
    terminated_ = true;
    terminateResult_ = table().TerminateInstance(instance_);
    return terminateResult_;
}

// Updates stop first, then the instance goes, and StaticExit comes last. Each step clears its
// member, so a repeated call does nothing.
void PluginInstance::Close() {
    if (!plugin_.valid()) return;
    StopUpdate();
    const PluginFunctionTable& t = table();
    if (instance_ != nullptr) {
        // DeleteInstance terminates an instance that Terminate did not.
        t.DeleteInstance(instance_);
        instance_ = nullptr;
    }
    if (staticInitCalled_) {
        t.StaticExit();
        staticInitCalled_ = false;
    }
}

}  // namespace host
