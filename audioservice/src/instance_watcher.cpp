/*
 * Tracks the present device interfaces and tells a subclass about arrivals and removals. Paths
 * come from two sources, the system notification and the list read once in Start, and both pass
 * through Arrival, which reports a path only when it is new. The list of known paths is guarded by
 * listLock_.
 */
#include "audioservice/instance_watcher.h"

#include <algorithm>
#include <cstring>

namespace audioservice {

// Turns an interface path into an id: \\?\ROOT#MEDIA#0000#{guid}\wave loses its first 4
// characters, is cut at "#{" and becomes ROOT#MEDIA#0000. Backslashes left in the id become '#',
// so it holds no path separator of that kind. A path of 4 characters or fewer keeps its start.
std::u16string InstanceIdFromInterfacePath(std::u16string_view path) {
    std::u16string id(path);
    if (id.size() > 4) id.erase(0, 4);
    if (id.size() > 1)
        if (const auto cut = id.find(u"#{"); cut != std::u16string::npos) id.resize(cut);
    std::replace(id.begin(), id.end(), u'\\', u'#');
    return id;
}

CInstanceWatcher::CInstanceWatcher(DeviceLog log) : log_(std::move(log)) {}

CInstanceWatcher::~CInstanceWatcher() {
    // The subclass has stopped the watcher already: its overrides are gone by now.
    notification_.unregister();
}

// Registers before reading the list, so a device that arrives between the two steps is not missed.
// If both sources report it, Arrival drops the second report.
bool CInstanceWatcher::Start() {
    const std::uint32_t registered = platform::registerInterfaceNotification(
        interfaceClass, &CInstanceWatcher::InterfaceNotificationCallback, this, notification_);
    if (registered != platform::config_result::kSuccess) {
        log_(logcore::kError, "CM_Register_Notification failed, error " + std::to_string(registered));
        return false;
    }
    const platform::InterfaceList list = platform::presentInterfaces(interfaceClass);
    if (list.result != platform::config_result::kSuccess) {
        // The device layer sizes and reads the list in one call, so its failure is the size's.
        log_(logcore::kError, std::string("CM_Get_Device_Interface_List_Size failed: ") +
                                  std::strerror(static_cast<int>(list.result)));
        Stop();
        return false;
    }
    if (list.buffer.empty()) {
        log_(logcore::kError, "CM_Get_Device_Interface_List_Size : None found");
        return false;
    }
    for (const std::u16string_view path : platform::interfacePaths(list.buffer))
        Arrival(path);
    return true;
}

void CInstanceWatcher::Stop() {
    // Done before taking listLock_, so a callback still inside Arrival or Removal can get the lock
    // and finish.
    notification_.unregister();
    std::lock_guard lock(listLock_);
    // Two passes: every path first gets its removal call, and only then is each one finished and
    // dropped. A subclass can thus signal all its instances before it waits for the first. Both
    // hooks run here with listLock_ held.
    for (const auto& path : knownPaths_)
        OnInterfaceRemoval(path);
    while (!knownPaths_.empty()) {
        const std::u16string path = knownPaths_.back();
        OnInterfaceRemoved(path);
        knownPaths_.pop_back();
    }
}

std::vector<std::u16string> CInstanceWatcher::KnownPaths() const {
    std::lock_guard lock(listLock_);
    return knownPaths_;
}

// The search and the insertion share one lock, so two threads bringing the same path cannot both
// report it. The hook runs after the lock is released.
void CInstanceWatcher::Arrival(std::u16string_view path) {
    std::u16string copy(path);
    {
        std::lock_guard lock(listLock_);
        if (std::find(knownPaths_.begin(), knownPaths_.end(), copy) != knownPaths_.end()) return;
        knownPaths_.push_back(copy);
    }
    OnInterfaceArrival(copy);
}

// Erasing the path first means a repeated removal finds nothing and calls no hook.
void CInstanceWatcher::Removal(std::u16string_view path) {
    std::u16string copy;
    {
        std::lock_guard lock(listLock_);
        const auto it = std::find(knownPaths_.begin(), knownPaths_.end(), path);
        if (it == knownPaths_.end()) return;
        copy = std::move(*it);
        knownPaths_.erase(it);
    }
    OnInterfaceRemoval(copy);
    OnInterfaceRemoved(copy);
}

std::uint32_t CInstanceWatcher::InterfaceNotificationCallback(void* context,
                                                              platform::DeviceNotifyAction action,
                                                              std::u16string_view symbolicLink) {
    auto* self = static_cast<CInstanceWatcher*>(context);
    if (action == platform::DeviceNotifyAction::kInterfaceArrival)
        self->Arrival(symbolicLink);
    else if (action == platform::DeviceNotifyAction::kInterfaceRemoval)
        self->Removal(symbolicLink);
    return 0;
}

}  // namespace audioservice
