/*
 * Keeps a running instance in step with its registry key. WatchInstanceRegistry waits on a stop
 * event and a registry event, reloads the configuration after each change, and applies port, name
 * and password changes to the live wrapper while holding the instance lock. It ends when the
 * restart or stop flag is set or the stop event fires; an exception also ends it and sets the
 * instance's stop flag.
 */
#include <array>
#include <string>

#include "audioservice/event_wait.h"
#include "audioservice/instance.h"
#include "audioservice/instance_access.h"
#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "plog/thread_log_name.h"

namespace audioservice {

namespace {

// The thread-agnostic flag keeps a registration from being tied to the life of the thread that
// made it.
constexpr std::uint32_t kWatchFilter = platform::registry_notify::kChangeName |
                                       platform::registry_notify::kChangeLastSet |
                                       platform::registry_notify::kThreadAgnostic;

}  // namespace

void WatchInstanceRegistry(CInstance& instance,
                           const std::shared_ptr<platform::ManualResetEvent>& registryEvent,
                           platform::ManualResetEvent& watchStop, quiral::CProcessingInstance& wrapper,
                           const CTraceActivity& loop) {
    std::string name;
    {
        // The UTF-8 copy is made under the lock and then used without it, so the waits and the
        // catch handlers below can name the instance without touching name_.
        std::lock_guard lock(instance.lock_);
        name = ToUtf8(instance.name_);
    }
    CTraceActivity watch(trace_activity::kRegistryWatch);
    watch.Start(&loop, name);
    plog::SetThreadLogName(name);
    platform::threadControl().setPriority(platform::thread_priority::kNormal);
    CConfigInstance& configuration = *instance.configuration_;
    const quiral::helper::CDynLoader& loader = instance.loader_;
    try {
        std::array<platform::ManualResetEvent*, 2> events{&watchStop, registryEvent.get()};
        while (instance.restart_.load() == 0 && instance.stop_.load() == 0) {
            // WaitAnyEvent gives the index of the fired event, so watchStop has to stay first in
            // the array for 0 to mean stop.
            if (WaitAnyEvent(events) == 0) break;
            std::lock_guard lock(instance.lock_);
            // A restart may have been requested while this thread waited for the lock. The
            // continue goes back to the loop condition, which sees the flag and ends the watch.
            if (instance.restart_.load() != 0) continue;  // the restarted cycle reads everything again
            TraceInstanceEvent(watch, "Got registry change", name);
            // Armed again before reading, so that a value written meanwhile fires the next change.
            const std::uint32_t armed =
                configuration.Key().Key().notifyChange(false, kWatchFilter, registryEvent);
            if (armed != platform::registry_error::kSuccess)
                throw RegistryError("Cannot watch the registry", armed);
            const std::uint32_t bits = configuration.Reload();
            // The bits are tested independently, so one reload that reports ports and name
            // together handles both in this pass.
            if ((bits & config_change::kPorts) != 0) {
                TraceInstanceEvent(watch, "Registry change: Web change", name);
                if (loader.Webserver_Stop != nullptr &&
                    wrapper.WebServerId() != quiral::CInstance::kNoWebServer) {
                    loader.Webserver_Stop(wrapper.WebServerId(), 1000);
                    // Clearing the id keeps CloseLibraryInstance from stopping the same server a
                    // second time when no new one starts.
                    wrapper.SetWebServerId(quiral::CInstance::kNoWebServer);
                }
                // With both ports 0 the server just stays stopped. A failed start is logged and
                // the watch goes on.
                if ((configuration.HttpPort() != 0 || configuration.HttpsPort() != 0) &&
                    !StartWebServer(loader, wrapper, configuration.HttpPort(), configuration.HttpsPort()))
                    Log(kMainLogger, logcore::kError,
                        "Failed to start Webserver for " + ToUtf8(instance.name_));
            }
            if ((bits & config_change::kName) != 0) {
                TraceInstanceEvent(watch, "Registry change: Name change", name);
                instance.Rename(configuration.Name());
                wrapper.SetName(instance.name_);
                ApplyInstanceName(instance.interfacePath_, wrapper, instance.name_, MainDeviceLog());
            }
            if ((bits & config_change::kPassword) != 0) {
                TraceInstanceEvent(watch, "Registry change: Password change", name);
                SetupInstanceAuth(wrapper, configuration.GetAdminPassword(instance.secrets_), false);
            }
            // Refreshed last, so the events of a rename pass still carry the old name and the next
            // pass uses the new one.
            name = ToUtf8(instance.name_);
        }
        watch.Stop(name);
    } catch (const RegistryError&) {
        Log(kMainLogger, logcore::kWarn, "Registry lost for " + name);
        instance.stop_.store(1);
    } catch (const std::exception& error) {
        Log(kMainLogger, logcore::kFatal,
            "watchreg thread exception for " + name + ": " + error.what() + " - stopping this instance");
        instance.stop_.store(1);
    } catch (...) {
        Log(kMainLogger, logcore::kFatal,
            "watchreg thread unknown exception for " + name + " - stopping this instance");
        instance.stop_.store(1);
    }
}

}  // namespace audioservice
