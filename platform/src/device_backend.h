#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/devices.h"

// The backends behind devices.h. Each public class holds a backend object through its Impl; the
// free functions of the handle-based calls ask the stand-in first whether the handle is its own.

namespace platform {

struct NewDeviceNode::Impl {
    virtual ~Impl() = default;
    virtual std::uint32_t error() const noexcept = 0;
    virtual std::uint32_t createElement(std::u16string_view className) = 0;
    virtual std::uint32_t setHardwareIds(const std::vector<std::u16string>& ids) = 0;
    virtual std::uint32_t registerNode() = 0;
    virtual DeviceChange installDriver() = 0;
    virtual std::uint32_t instanceId(std::u16string& id) const = 0;
    virtual DeviceChange removeNode() = 0;
};

struct DeviceList::Impl {
    virtual ~Impl() = default;
    virtual std::uint32_t error() const noexcept = 0;
    virtual std::uint32_t element(std::uint32_t index) const = 0;
    virtual std::uint32_t instanceId(std::uint32_t index, std::u16string& id) const = 0;
    virtual std::uint32_t hardwareIds(std::uint32_t index, std::vector<std::u16string>& ids) const = 0;
    virtual std::uint32_t confirmNode(std::uint32_t index) const = 0;
    virtual DeviceChange removeNode(std::uint32_t index) const = 0;
    virtual DeviceList::Children children(std::uint32_t index, std::size_t bufferBytes) const = 0;
};

// Ending the registration is the destruction of its object.
struct DeviceNotification::Impl {
    virtual ~Impl() = default;
};

struct EndpointEnumerator::Impl {
    virtual ~Impl() = default;
    virtual std::int32_t result() const noexcept = 0;
    virtual std::int32_t enumerate(std::uint32_t stateMask, std::uint32_t& count) = 0;
    virtual std::int32_t endpointId(std::uint32_t index, std::u16string& id) const = 0;
    virtual std::int32_t openPropertyStore(std::uint32_t index) = 0;
    virtual std::int32_t setDeviceDescription(std::uint32_t index, std::u16string_view text) = 0;
    virtual std::int32_t deviceDescription(std::uint32_t index, std::u16string& text) const = 0;
    virtual std::int32_t registerNotificationClient(IEndpointNotificationClient& client) = 0;
    virtual std::int32_t unregisterNotificationClient(IEndpointNotificationClient& client) = 0;
};

// The backend a new object takes (devices.cpp of each system).
std::unique_ptr<NewDeviceNode::Impl> chooseNewDeviceNode(const DeviceGuid& classGuid);
std::unique_ptr<DeviceList::Impl> chooseDeviceList(const DeviceGuid& interfaceClass,
                                                   std::u16string_view enumerator, bool presentOnly);
std::unique_ptr<EndpointEnumerator::Impl> chooseEndpointEnumerator();

// The stand-in backend: a client of the virtual-driver daemon.
namespace standin {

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
// Whether the handle is of the stand-in's kind, open or closed.
bool ownsChannel(ChannelHandle handle) noexcept;
void cancelChannelIo(ChannelHandle handle) noexcept;
void closeChannel(ChannelHandle handle) noexcept;
std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out);

struct Channel;
// The stand-in's part of a ChannelTransfer: the channel from issue to completion, and where a
// read's bytes go.
struct Transfer {
    std::shared_ptr<Channel> channel;
    std::span<std::byte> readInto;
    bool issued = false;
};
std::uint32_t issueWrite(Transfer& t, ChannelHandle handle, std::span<const std::byte> bytes);
std::uint32_t issueRead(Transfer& t, ChannelHandle handle, std::span<std::byte> bytes);
ChannelTransfer::Completion complete(Transfer& t);

std::unique_ptr<EndpointEnumerator::Impl> endpointEnumerator();
void showRestartPrompt();

}  // namespace standin

}  // namespace platform
