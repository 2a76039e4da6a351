#include "device_backend.h"

// Linux has the stand-in alone.

namespace platform {

std::unique_ptr<NewDeviceNode::Impl> chooseNewDeviceNode(const DeviceGuid& classGuid) {
    return standin::newDeviceNode(classGuid);
}

std::unique_ptr<DeviceList::Impl> chooseDeviceList(const DeviceGuid& interfaceClass,
                                                   std::u16string_view enumerator, bool presentOnly) {
    return standin::deviceList(interfaceClass, enumerator, presentOnly);
}

std::unique_ptr<EndpointEnumerator::Impl> chooseEndpointEnumerator() {
    return standin::endpointEnumerator();
}

DeviceChange installDriverPackage(std::u16string_view infPath) {
    return standin::installDriverPackage(infPath);
}

DeviceChange updateDevicesOfHardwareId(std::u16string_view hardwareId, std::u16string_view infPath) {
    return standin::updateDevicesOfHardwareId(hardwareId, infPath);
}

InfClass readInfClass(std::u16string_view infPath) {
    return standin::readInfClass(infPath);
}

InterfaceList presentInterfaces(const DeviceGuid& interfaceClass) {
    return standin::presentInterfaces(interfaceClass);
}

std::uint32_t registerInterfaceNotification(const DeviceGuid& interfaceClass, DeviceNotifyCallback callback,
                                            void* context, DeviceNotification& out) {
    return standin::registerInterfaceNotification(interfaceClass, callback, context, out);
}

ChannelHandle openChannel(std::u16string_view controlPath, std::uint32_t& error) {
    return standin::openChannel(controlPath, error);
}

// No ownsChannel test comes first: with a single backend there is no second kind of handle to tell
// apart.
void cancelChannelIo(ChannelHandle handle) noexcept {
    standin::cancelChannelIo(handle);
}

void closeChannel(ChannelHandle handle) noexcept {
    standin::closeChannel(handle);
}

std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out) {
    return standin::registerHandleNotification(handle, callback, context, out);
}

struct ChannelTransfer::Impl {
    standin::Transfer standin;
};

ChannelTransfer::ChannelTransfer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ChannelTransfer::~ChannelTransfer() = default;

std::uint32_t ChannelTransfer::issueWrite(ChannelHandle handle, std::span<const std::byte> bytes) {
    return standin::issueWrite(impl_->standin, handle, bytes);
}

// Only the span is noted here. The memory must stay valid until complete(), which copies the data
// into it.
std::uint32_t ChannelTransfer::issueRead(ChannelHandle handle, std::span<std::byte> bytes) {
    return standin::issueRead(impl_->standin, handle, bytes);
}

ChannelTransfer::Completion ChannelTransfer::complete() {
    return standin::complete(impl_->standin);
}

void showRestartPrompt() {
    standin::showRestartPrompt();
}

}  // namespace platform
