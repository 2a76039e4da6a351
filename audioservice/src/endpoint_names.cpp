/*
 * Renames the Windows audio endpoints of one device and keeps a COM notification client registered
 * with the endpoint enumerator. For the renaming, the interface path becomes a device instance id,
 * the device's children supply endpoint ids, and an active endpoint with such an id gets the name
 * as its device description. No result of this reaches the caller; failures show only in the log,
 * if at all. The watcher's notification callbacks just answer success. Its register and unregister
 * calls own the enumerator, and COM stays initialised from the first registration attempt that
 * gets it until destruction.
 */
#include "audioservice/endpoint_names.h"

#include <algorithm>
#include <vector>

#include "audioservice/instance_watcher.h"
#include "audioservice/text.h"
#include "platform/com.h"

namespace audioservice {
namespace {

constexpr std::size_t kChildrenBufferBytes = 1024;
constexpr std::int32_t kNoInterface = static_cast<std::int32_t>(0x80004002);  // E_NOINTERFACE

std::string Hex(std::int32_t result) {
    return HexCode(static_cast<std::uint32_t>(result));
}

// The endpoint ids of the device's children: the text after the last backslash of each entry.
std::vector<std::u16string> ChildEndpointIds(const std::u16string& deviceId,
                                             std::u16string_view interfacePath, const DeviceLog& log) {
    platform::DeviceList devices(platform::kVirtualAudioInterfaceClass, deviceId, false);
    if (devices.error() != 0) {
        log(logcore::kError, "SetupDiGetClassDevs failed: " + FormatWindowsError(devices.error()));
        return {};
    }
    if (const std::uint32_t error = devices.element(0); error != 0) {
        log(logcore::kError, "SetupDiEnumDeviceInfo failed: " + FormatWindowsError(error));
        return {};
    }
    log(logcore::kVerb5, "Found ID " + ToUtf8(deviceId) + " for " + ToUtf8(interfacePath));
    const platform::DeviceList::Children children = devices.children(0, kChildrenBufferBytes);
    // A failed property read adds no log line here and looks to the caller like a device without
    // children.
    if (children.error != 0) return {};
    if (children.propertyType != platform::kDevicePropertyStringList) {
        log(logcore::kError,
            "SetupDiGetDeviceProperty for PKEY_Device_Children did not return a string list");
        return {};
    }
    std::vector<std::u16string> ids;
    for (const auto& entry : children.entries) {
        // An entry "A\B\C" gives "C"; one without a backslash is kept whole.
        const auto slash = entry.rfind(u'\\');
        ids.push_back(slash == std::u16string::npos ? entry : entry.substr(slash + 1));
        log(logcore::kVerb5, " + Found child " + ToUtf8(entry) + " for " + ToUtf8(deviceId));
    }
    return ids;
}

// Stops at the first active endpoint whose id equals endpointId exactly. False covers an unusable
// enumerator, no match and a refused write alike.
bool SetOnEnumerated(platform::EndpointEnumerator& endpoints, std::u16string_view endpointId,
                     std::u16string_view name, const DeviceLog& log) {
    std::uint32_t count = 0;
    if (endpoints.result() != platform::endpoint_result::kOk ||
        endpoints.enumerate(platform::kEndpointActive, count) != platform::endpoint_result::kOk)
        return false;
    for (std::uint32_t index = 0; index < count; ++index) {
        if (endpoints.openPropertyStore(index) != platform::endpoint_result::kOk) {
            log(logcore::kError, "OpenPropertyStore failed");
            // One endpoint that cannot be opened does not end the search, as a later index may
            // hold the id.
            continue;
        }
        std::u16string id;
        if (endpoints.endpointId(index, id) != platform::endpoint_result::kOk || id != endpointId) continue;
        const std::int32_t result = endpoints.setDeviceDescription(index, name);
        if (result != platform::endpoint_result::kOk) {
            log(logcore::kError, "Set PKEY_Device_DeviceDesc failed: " + Hex(result));
            return false;
        }
        return true;
    }
    return false;
}

// The description of the active endpoint `endpointId`; false when none is named so.
bool SetEndpointDescription(std::u16string_view endpointId, std::u16string_view name, const DeviceLog& log) {
    if (!platform::comInitialize()) return false;
    bool set = false;
    {
        // The inner scope releases the enumerator before comUninitialize, because COM objects must
        // be gone before COM is shut down.
        platform::EndpointEnumerator endpoints;
        set = SetOnEnumerated(endpoints, endpointId, name, log);
    }
    platform::comUninitialize();
    return set;
}

}  // namespace

void SetEndpointNames(std::u16string_view interfacePath, std::u16string_view name, const DeviceLog& log) {
    std::u16string deviceId = InstanceIdFromInterfacePath(interfacePath);
    // ROOT#MEDIA#0000 becomes ROOT\MEDIA\0000, the form in which a device list takes an instance
    // id.
    std::replace(deviceId.begin(), deviceId.end(), u'#', u'\\');
    // The result is dropped on purpose of the loop: a child with no active endpoint does not keep
    // the remaining ones from being tried.
    for (const auto& endpointId : ChildEndpointIds(deviceId, interfacePath, log))
        SetEndpointDescription(endpointId, name, log);
}

CAudioDriver_Watcher::CAudioDriver_Watcher(DeviceLog log) : log_(std::move(log)) {}

// Unregistering also frees the enumerator, a COM object, so it has to come before COM is shut
// down.
CAudioDriver_Watcher::~CAudioDriver_Watcher() {
    UnregisterEndpointNotification();
    if (comInitialised_) platform::comUninitialize();
}

// By COM's rule a successful query hands out a counted reference, which the caller gives back
// through Release.
std::int32_t CAudioDriver_Watcher::QueryInterface(const platform::DeviceGuid& iid, void** object) {
    if (iid == kIidUnknown || iid == kIidMMNotificationClient) {
        AddRef();
        *object = this;
        return platform::endpoint_result::kOk;
    }
    *object = nullptr;
    return kNoInterface;
}

std::uint32_t CAudioDriver_Watcher::AddRef() {
    return references_.fetch_add(1) + 1;
}

std::uint32_t CAudioDriver_Watcher::Release() {
    // fetch_sub returns the value before the subtraction, so the last reference yields 0. The
    // count is kept in a local because no member may be read after delete.
    const std::uint32_t count = references_.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

std::int32_t CAudioDriver_Watcher::onDeviceStateChanged(std::u16string_view, std::uint32_t) {
    return platform::endpoint_result::kOk;
}

std::int32_t CAudioDriver_Watcher::onDeviceAdded(std::u16string_view) {
    return platform::endpoint_result::kOk;
}

std::int32_t CAudioDriver_Watcher::onDeviceRemoved(std::u16string_view) {
    return platform::endpoint_result::kOk;
}

std::int32_t CAudioDriver_Watcher::onDefaultDeviceChanged(platform::EndpointFlow, std::uint32_t,
                                                          std::u16string_view) {
    return platform::endpoint_result::kOk;
}

std::int32_t CAudioDriver_Watcher::onPropertyValueChanged(std::u16string_view) {
    return platform::endpoint_result::kOk;
}

// Can be called again: the earlier registration is dropped before a new one is made. COM is
// initialised once and kept even if a later step fails; the destructor balances it.
bool CAudioDriver_Watcher::RegisterEndpointNotification() {
    if (!comInitialised_) {
        if (!platform::comInitialize()) {
            // The device layer's COM call answers only yes or no; E_FAIL stands for the refusal.
            log_(logcore::kWarn, "Failed to CoInitializeEx: " + Hex(platform::endpoint_result::kFail));
            return false;
        }
        comInitialised_ = true;
    }
    UnregisterEndpointNotification();
    auto enumerator = std::make_unique<platform::EndpointEnumerator>();
    if (const std::int32_t result = enumerator->result(); result != platform::endpoint_result::kOk) {
        log_(logcore::kWarn, "Failed to create device enumerator: " + Hex(result));
        return false;
    }
    // Stored before registering, so that the failure path can clean up through
    // UnregisterEndpointNotification, which returns at once without an enumerator.
    enumerator_ = std::move(enumerator);
    if (const std::int32_t result = enumerator_->registerNotificationClient(*this);
        result != platform::endpoint_result::kOk) {
        log_(logcore::kWarn, "Failed to register endpoint notification callback: " + Hex(result));
        UnregisterEndpointNotification();
        return false;
    }
    return true;
}

void CAudioDriver_Watcher::UnregisterEndpointNotification() {
    if (!enumerator_) return;
    if (const std::int32_t result = enumerator_->unregisterNotificationClient(*this);
        result != platform::endpoint_result::kOk)
        log_(logcore::kWarn, "Failed to unregister endpoint notification callback" + Hex(result));
    // Dropped even when unregistering failed, so the next registration starts with a new
    // enumerator.
    enumerator_.reset();
}

}  // namespace audioservice
