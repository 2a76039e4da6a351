/*
 * Manages one CInstance for each device interface id. The nested watcher reports devices, which
 * adds, stops and removes entries of the instance map under managerLock_. Start checks the
 * library, loads the global parameters and begins watching, and Run then blocks, restarting every
 * instance when those parameters change, until the stop event fires.
 */
#include "audioservice/processing.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "audioservice/dyn_loader.h"
#include "audioservice/event_wait.h"
#include "audioservice/service_log.h"
#include "audioservice/text.h"
#include "platform/environment.h"
#include "platform/registry.h"

namespace audioservice {

namespace {

// Nothing here sets it back to false, so a second CProcessing is refused even after the first is
// gone.
std::atomic<bool> g_built{false};

constexpr std::uint32_t kWatchFilter = platform::registry_notify::kChangeName |
                                       platform::registry_notify::kChangeLastSet |
                                       platform::registry_notify::kThreadAgnostic;

// Hands the loader through so that the claim can be made inside the constructor's initializer
// list.
const quiral::helper::CDynLoader& ClaimProcess(const quiral::helper::CDynLoader& loader) {
    if (g_built.exchange(true)) throw std::runtime_error("Can not have multiple CProcessing instances");
    return loader;
}

void LogMain(int severity, const std::string& message) {
    Log(kMainLogger, severity, message);
}

// Makes a single level only, so the parent folder has to exist already. Errors are thrown with the
// folder's path in them.
void CreateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    const bool found = std::filesystem::exists(folder, error);
    if (error) throw std::filesystem::filesystem_error("exists", folder, error);
    if (found) return;
    std::filesystem::create_directory(folder, error);
    if (error) throw std::filesystem::filesystem_error("create_directory", folder, error);
}

}  // namespace

CProcessing::CWatcher::CWatcher(CProcessing& owner, DeviceLog log)
    : CInstanceWatcher(std::move(log)), owner_(owner) {}

// Stops here because the overrides can still be called in this destructor; in the base destructor
// they no longer can.
CProcessing::CWatcher::~CWatcher() {
    Stop();
}

void CProcessing::CWatcher::OnInterfaceArrival(const std::u16string& path) {
    owner_.AddInstance(path);
}

void CProcessing::CWatcher::OnInterfaceRemoval(const std::u16string& path) {
    owner_.StopInstance(path);
}

void CProcessing::CWatcher::OnInterfaceRemoved(const std::u16string& path) {
    owner_.RemoveInstance(path);
}

CProcessing::CProcessing(const quiral::helper::CDynLoader& loader, platform::ManualResetEvent& stopEvent,
                         const ConfigurationLocation& location, DeviceLog deviceLog)
    : loader_(ClaimProcess(loader)),
      stopEvent_(stopEvent),
      deviceLog_(std::move(deviceLog)),
      watcher_(*this, deviceLog_),
      endpointClient_(deviceLog_),
      configuration_(location),
      parametersEvent_(std::make_shared<platform::ManualResetEvent>()) {}

CProcessing::~CProcessing() {
    // The watcher reaches the map and the lock: it goes first, removing every instance.
    watcher_.Stop();
    // Taken only after the watcher has stopped, because the watcher's hooks lock managerLock_
    // themselves in StopInstance and RemoveInstance.
    std::lock_guard lock(managerLock_);
    instances_.clear();
}

bool CProcessing::Start() {
    const char* version = loader_.GetVersion();
    LogMain(logcore::kInfo, std::string("VELDOR.NX") + " Version " + (version != nullptr ? version : ""));
    // The service works with exactly one input, one output, 2 channels and a rate of 48000; a
    // library reporting anything else is refused before a device is touched.
    if (loader_.GetAudioInputCount() != 1 || loader_.GetAudioOutputCount() != 1 ||
        loader_.GetChannelCount() != 2 || loader_.GetSampleRate() != 48000) {
        LogMain(logcore::kError, "The DLL has incompatible settings with this software");
        return false;
    }
    // The watcher comes last because its Start already creates instances for the devices present,
    // and these need the global parameters and the certificate variables in place.
    configuration_.ReadParameters();
    PublishCertificatePaths();
    endpointClient_.RegisterEndpointNotification();
    return watcher_.Start();
}

void CProcessing::PublishCertificatePaths() const {
    // An emptied value leaves the variable as it was.
    if (const std::u16string path = configuration_.SSLCertificate(); !path.empty())
        platform::setEnvironment("SSL_CERTIFICATE_PATH", ToUtf8(path));
    if (const std::u16string path = configuration_.SSLPrivate(); !path.empty())
        platform::setEnvironment("SSL_PRIVATE_PATH", ToUtf8(path));
}

// Returns once the stop event has fired and throws RegistryError when the key cannot be watched.
// As in the instance watch, index 0 stands for stop, so stopEvent_ has to stay first in the array.
void CProcessing::Run() {
    auto arm = [this] {
        const std::uint32_t armed =
            configuration_.ParametersKey().Key().notifyChange(false, kWatchFilter, parametersEvent_);
        if (armed != platform::registry_error::kSuccess)
            throw RegistryError("Cannot watch the registry", armed);
    };
    std::array<platform::ManualResetEvent*, 2> events{&stopEvent_, parametersEvent_.get()};
    arm();
    while (WaitAnyEvent(events) != 0) {
        // Armed again before reading, so that a value written meanwhile fires the next change.
        arm();
        // A wake-up for which ReloadParameters returns false restarts nothing; the watch is
        // already armed again.
        if (!configuration_.ReloadParameters()) continue;
        LogMain(logcore::kInfo, "Global parameters changed, reloading all units");
        PublishCertificatePaths();
        std::lock_guard lock(managerLock_);
        RestartAllInstances();
    }
}

// Walks the map without locking, so the caller has to hold managerLock_, as Run does.
void CProcessing::RestartAllInstances() {
    for (auto& [id, instance] : instances_)
        instance->RequestRestart();
}

// Runs inside the watcher's Start or a system callback, so a failure is logged and kept here; one
// bad device does not stop the others from being added.
void CProcessing::AddInstance(const std::u16string& path) {
    const std::u16string id = InstanceIdFromInterfacePath(path);
    LogMain(logcore::kVerb, "Instance added: " + ToUtf8(id));
    try {
        std::lock_guard lock(managerLock_);
        auto configuration = configuration_.GetInstanceConfig(id);
        // The key can be neither opened nor created: no instance until the device comes again.
        if (!configuration) throw RegistryError("Cannot open from registry.", 0);
        CreateFolder(configuration_.StorageRoot() / std::filesystem::path(id));
        // The watcher compares whole paths, but the map is keyed by id. Two paths that differ only
        // after "#{" give the same id and share the instance made first.
        if (instances_.contains(id)) return;  // the running one stays
        auto instance = std::make_shared<CInstance>(loader_, secrets_, path, std::move(configuration));
        instance->StartThread();
        // Entered last, so an exception while building or starting the instance leaves no entry in
        // the map.
        instances_.emplace(id, std::move(instance));
    } catch (const std::exception& error) {
        LogMain(logcore::kError, std::string("Failed to create instance : ") + error.what());
    } catch (...) {
        LogMain(logcore::kError, "Failed to create instance");
    }
}

// Tells the instance to stop but leaves it in the map; RemoveInstance drops it afterwards.
void CProcessing::StopInstance(const std::u16string& path) {
    const std::u16string id = InstanceIdFromInterfacePath(path);
    std::lock_guard lock(managerLock_);
    if (auto found = instances_.find(id); found != instances_.end()) found->second->Stop();
}

void CProcessing::RemoveInstance(const std::u16string& path) {
    const std::u16string id = InstanceIdFromInterfacePath(path);
    {
        // The lock is held while the instance's thread is joined, so that thread must not wait for
        // managerLock_, or neither would go on.
        std::lock_guard lock(managerLock_);
        auto found = instances_.find(id);
        if (found == instances_.end()) return;
        instances_.erase(found);  // the last reference: stops and joins the thread
        configuration_.EraseInstanceConfig(id);
    }
    LogMain(logcore::kVerb, "Instance removed: " + ToUtf8(id));
}

// Expects the id form made by InstanceIdFromInterfacePath, not a path, and gives null for an
// unknown one. The returned pointer shares ownership, so the object outlives its removal from the
// map for as long as the caller holds it.
std::shared_ptr<CInstance> CProcessing::FindInstance(const std::u16string& instanceId) const {
    std::lock_guard lock(managerLock_);
    auto found = instances_.find(instanceId);
    return found == instances_.end() ? nullptr : found->second;
}

}  // namespace audioservice
