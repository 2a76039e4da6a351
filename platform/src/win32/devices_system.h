/*
 * Declares the functions and factories that reach Windows for driver packages, device nodes,
 * interfaces, channels and audio endpoints. Failures come back as status values or inside the
 * returned object, so callers check those before using a result. For channel I/O the order is
 * openChannel(), then issue() and complete() in pairs on a Transfer, and closeChannel() last;
 * cancelChannelIo() cuts pending transfers short.
 */
#pragma once

#include <memory>

#include "../device_backend.h"

// The Windows system's backend of devices.h (devices_system.cpp).

namespace platform::system_devices {

DeviceChange installDriverPackage(std::u16string_view infPath);
DeviceChange updateDevicesOfHardwareId(std::u16string_view hardwareId, std::u16string_view infPath);
InfClass readInfClass(std::u16string_view infPath);
std::unique_ptr<NewDeviceNode::Impl> newDeviceNode(const DeviceGuid& classGuid);
std::unique_ptr<DeviceList::Impl> deviceList(const DeviceGuid& interfaceClass, std::u16string_view enumerator,
                                             bool presentOnly);
InterfaceList presentInterfaces(const DeviceGuid& interfaceClass);
std::uint32_t registerInterfaceNotification(const DeviceGuid& interfaceClass, DeviceNotifyCallback callback,
                                            void* context, DeviceNotification& out);
ChannelHandle openChannel(std::u16string_view controlPath, std::uint32_t& error);
void cancelChannelIo(ChannelHandle handle) noexcept;
void closeChannel(ChannelHandle handle) noexcept;
std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out);

// The OVERLAPPED and the manual-reset event of one ChannelTransfer.
struct Transfer {
    struct Overlapped;
    Transfer();
    ~Transfer();
    std::uint32_t issue(ChannelHandle handle, bool write, void* bytes, std::uint32_t count);
    ChannelTransfer::Completion complete();

    std::unique_ptr<Overlapped> o;
    // True from a started transfer until complete() collects it; while it is false, complete()
    // returns without waiting.
    bool issued = false;
};

std::unique_ptr<EndpointEnumerator::Impl> endpointEnumerator();
void showRestartPrompt();

}  // namespace platform::system_devices
