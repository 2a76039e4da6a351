#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audioservice/configuration.h"
#include "audioservice/device_log.h"
#include "audioservice/endpoint_names.h"
#include "audioservice/instance.h"
#include "audioservice/instance_watcher.h"
#include "audioservice/secret_reader.h"
#include "platform/events.h"

// The service's instance manager: one per process, for the processing run. It checks the loaded
// processing library, publishes the shared web-server certificate paths, keeps one running
// CInstance per present virtual device, and restarts every instance once when the shared
// parameters change.

namespace audioservice {

// Lock order: the watcher's list lock (its Stop) -> the manager lock -> an instance's lock -> that
// instance's channel lock. The instance threads never take the manager lock.
class CProcessing {
  public:
    // Connects the device interface watcher's notifications to the instances.
    class CWatcher final : public CInstanceWatcher {
      public:
        CWatcher(CProcessing& owner, DeviceLog log);
        // Stops the watcher while the overrides exist.
        ~CWatcher() override;

      protected:
        void OnInterfaceArrival(const std::u16string& path) override;
        void OnInterfaceRemoval(const std::u16string& path) override;
        void OnInterfaceRemoved(const std::u16string& path) override;

      private:
        CProcessing& owner_;
    };

    // `loader` holds the loaded library and outlives the object; `stopEvent` is the program's
    // stop event, which ends Run. The configuration opens or creates its keys and storage root
    // (its errors leave the constructor); the administrator passwords are decoded with the key
    // file's key, read now. The device side logs to `deviceLog`. A second object in the process
    // throws std::runtime_error "Can not have multiple CProcessing instances".
    // [processing-run thread]
    CProcessing(const quiral::helper::CDynLoader& loader, platform::ManualResetEvent& stopEvent,
                const ConfigurationLocation& location = ServiceConfigurationLocation(),
                DeviceLog deviceLog = MainDeviceLog());
    // Stops the watcher first (which stops and removes every instance), then the rest.
    ~CProcessing();
    CProcessing(const CProcessing&) = delete;
    CProcessing& operator=(const CProcessing&) = delete;

    // [processing-run thread] Logs the library's version, refuses a library whose fixed settings
    // are not 1 input, 1 output, 2 channels, 48000 Hz (ERROR "The DLL has incompatible settings
    // with this software", false), reads the shared parameters, sets SSL_CERTIFICATE_PATH and
    // SSL_PRIVATE_PATH from the non-empty ones, registers the endpoint client and starts the
    // watcher, which adds an instance for every present device before it returns. Its result.
    bool Start();

    // [processing-run thread] Follows the shared parameters key until the stop event is set: each
    // change that alters a shared value sets the certificate paths again and restarts every
    // instance once. RegistryError "Cannot watch the registry" when the key cannot be watched,
    // EventError from the wait.
    void Run();

    // The watcher's notifications. [notification thread, or the owner's thread in the watcher's
    // Start and Stop]
    void AddInstance(const std::u16string& path);
    void StopInstance(const std::u16string& path);
    void RemoveInstance(const std::u16string& path);

    // The owner calls Watcher().Stop() after Run returns, before it destroys the object.
    CWatcher& Watcher() noexcept { return watcher_; }
    CConfiguration& Configuration() noexcept { return configuration_; }

    // [tests] The instance of an id, null when there is none. Under the manager lock.
    std::shared_ptr<CInstance> FindInstance(const std::u16string& instanceId) const;

  private:
    // Under the manager lock: every instance that is not already restarting is asked to.
    void RestartAllInstances();
    void PublishCertificatePaths() const;

    const quiral::helper::CDynLoader& loader_;
    platform::ManualResetEvent& stopEvent_;
    DeviceLog deviceLog_;
    CSecretReader secrets_;
    CWatcher watcher_;
    CAudioDriver_Watcher endpointClient_;
    mutable std::mutex managerLock_;
    std::map<std::u16string, std::shared_ptr<CInstance>> instances_;
    CConfiguration configuration_;
    std::shared_ptr<platform::ManualResetEvent> parametersEvent_;
};

}  // namespace audioservice
