#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audioservice/device_log.h"
#include "platform/devices.h"

// Which virtual audio devices exist: every present device interface of the driver's class is one
// processing instance. The watcher lists the interfaces present at its start, follows their arrival
// and removal, and tells its subclass of each.

namespace audioservice {

// The instance id of an interface path: the path without its "\\?\" prefix, cut before its first
// "#{" (the class and any reference text), with every backslash as "#". It names the instance's
// registry key and storage folder. [any-thread] Pure.
std::u16string InstanceIdFromInterfacePath(std::u16string_view path);

// Threads: Start and Stop on the owner's thread; the notifications of arrival and removal on the
// device layer's notification thread. Arrival and removal call the subclass with no lock held;
// Stop calls it with the list lock held, so the subclass takes its own locks after the list lock.
class CInstanceWatcher {
  public:
    explicit CInstanceWatcher(DeviceLog log = StandardErrorDeviceLog());
    // Stops; the subclass must stop the watcher in its own destructor, while its overrides exist.
    virtual ~CInstanceWatcher();
    CInstanceWatcher(const CInstanceWatcher&) = delete;
    CInstanceWatcher& operator=(const CInstanceWatcher&) = delete;

    // The class to watch, set before Start.
    platform::DeviceGuid interfaceClass = platform::kVirtualAudioInterfaceClass;

    // Registers for the class's notifications, then reports every present interface as arrived.
    // False, logged at ERROR, when the registration or the listing fails.
    bool Start();
    // Unregisters (waiting for a notification under way), then reports every known path as removed.
    void Stop();

    // The paths reported as arrived and not yet as removed, in arrival order.
    std::vector<std::u16string> KnownPaths() const;

  protected:
    // A new interface; each path at most once until it is removed.
    virtual void OnInterfaceArrival(const std::u16string& path) = 0;
    // An interface is going: the instance stops.
    virtual void OnInterfaceRemoval(const std::u16string& path) = 0;
    // It is gone: the instance is forgotten.
    virtual void OnInterfaceRemoved(const std::u16string& path) = 0;

  private:
    static std::uint32_t InterfaceNotificationCallback(void* context, platform::DeviceNotifyAction action,
                                                       std::u16string_view symbolicLink);
    void Arrival(std::u16string_view path);
    void Removal(std::u16string_view path);

    DeviceLog log_;
    platform::DeviceNotification notification_;
    mutable std::mutex listLock_;
    std::vector<std::u16string> knownPaths_;
};

}  // namespace audioservice
