#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audioservice/device_log.h"
#include "platform/devices.h"

// The names that the system's sound settings show for a virtual device: every endpoint of the
// device (its render and capture children) gets the instance's name as its device description.

namespace audioservice {

// Names every active endpoint of the device behind `interfacePath` `name`. Failures are logged
// and end only this naming. [any-thread] joins the calling thread to COM for each property write.
void SetEndpointNames(std::u16string_view interfacePath, std::u16string_view name,
                      const DeviceLog& log = StandardErrorDeviceLog());

// The service's endpoint notification client: registered once, at the instance manager's start,
// and ignoring what it is told. Reference-counted as the system's clients are (the count starts
// at 1; Release deletes the object at 0), so an owner that holds it as a member never releases it
// to 0. [any-thread] the notifications and the count; registration on the manager's thread.
class CAudioDriver_Watcher final : public platform::IEndpointNotificationClient {
  public:
    explicit CAudioDriver_Watcher(DeviceLog log = StandardErrorDeviceLog());
    // Ends a registration still held (the client must outlive it), then gives back COM.
    ~CAudioDriver_Watcher();
    CAudioDriver_Watcher(const CAudioDriver_Watcher&) = delete;
    CAudioDriver_Watcher& operator=(const CAudioDriver_Watcher&) = delete;

    // IUnknown and IMMNotificationClient hand out this object (counted); any other interface
    // gives null and E_NOINTERFACE.
    std::int32_t QueryInterface(const platform::DeviceGuid& iid, void** object);
    std::uint32_t AddRef();
    std::uint32_t Release();

    std::int32_t onDeviceStateChanged(std::u16string_view endpointId, std::uint32_t state) override;
    std::int32_t onDeviceAdded(std::u16string_view endpointId) override;
    std::int32_t onDeviceRemoved(std::u16string_view endpointId) override;
    std::int32_t onDefaultDeviceChanged(platform::EndpointFlow flow, std::uint32_t role,
                                        std::u16string_view endpointId) override;
    std::int32_t onPropertyValueChanged(std::u16string_view endpointId) override;

    // Joins COM once, then (re-)registers with a new endpoint enumerator; false, logged at WARN,
    // when a step fails.
    bool RegisterEndpointNotification();
    void UnregisterEndpointNotification();

  private:
    DeviceLog log_;
    bool comInitialised_ = false;
    std::atomic<std::uint32_t> references_{1};
    std::unique_ptr<platform::EndpointEnumerator> enumerator_;
};

inline constexpr platform::DeviceGuid kIidUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr platform::DeviceGuid kIidMMNotificationClient{
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};

}  // namespace audioservice
