#include "devices_system.h"
#include "platform/devices_standin.h"
#include "platform/environment.h"

// Windows: the system's device management, or the stand-in when the setting names a daemon.

namespace platform {

namespace {

// An unset and an empty setting both mean the system backend; the address itself is not checked
// here.
bool standinChosen() {
    const auto address = getEnvironment(vdriver_wire::kAddressSetting);
    return address && !address->empty();
}

}  // namespace

// The choice is made once, when the object is created: the returned Impl comes from that backend
// and stays with it even if the setting changes later. The two functions below work the same way.
std::unique_ptr<NewDeviceNode::Impl> chooseNewDeviceNode(const DeviceGuid& classGuid) {
    return standinChosen() ? standin::newDeviceNode(classGuid) : system_devices::newDeviceNode(classGuid);
}

std::unique_ptr<DeviceList::Impl> chooseDeviceList(const DeviceGuid& interfaceClass,
                                                   std::u16string_view enumerator, bool presentOnly) {
    return standinChosen() ? standin::deviceList(interfaceClass, enumerator, presentOnly)
                           : system_devices::deviceList(interfaceClass, enumerator, presentOnly);
}

std::unique_ptr<EndpointEnumerator::Impl> chooseEndpointEnumerator() {
    return standinChosen() ? standin::endpointEnumerator() : system_devices::endpointEnumerator();
}

// Decides for this call alone. A caller that installs a package and then updates devices must
// leave the setting unchanged in between, or the two steps reach different backends.
DeviceChange installDriverPackage(std::u16string_view infPath) {
    return standinChosen() ? standin::installDriverPackage(infPath)
                           : system_devices::installDriverPackage(infPath);
}

DeviceChange updateDevicesOfHardwareId(std::u16string_view hardwareId, std::u16string_view infPath) {
    return standinChosen() ? standin::updateDevicesOfHardwareId(hardwareId, infPath)
                           : system_devices::updateDevicesOfHardwareId(hardwareId, infPath);
}

InfClass readInfClass(std::u16string_view infPath) {
    return standinChosen() ? standin::readInfClass(infPath) : system_devices::readInfClass(infPath);
}

InterfaceList presentInterfaces(const DeviceGuid& interfaceClass) {
    return standinChosen() ? standin::presentInterfaces(interfaceClass)
                           : system_devices::presentInterfaces(interfaceClass);
}

// No channel is open yet at this point, so the setting decides, unlike
// registerHandleNotification(), which goes by the owner of the handle.
std::uint32_t registerInterfaceNotification(const DeviceGuid& interfaceClass, DeviceNotifyCallback callback,
                                            void* context, DeviceNotification& out) {
    return standinChosen()
               ? standin::registerInterfaceNotification(interfaceClass, callback, context, out)
               : system_devices::registerInterfaceNotification(interfaceClass, callback, context, out);
}

// A handle belongs to the backend that opened it, whatever the setting says by now.
ChannelHandle openChannel(std::u16string_view controlPath, std::uint32_t& error) {
    return standinChosen() ? standin::openChannel(controlPath, error)
                           : system_devices::openChannel(controlPath, error);
}

void cancelChannelIo(ChannelHandle handle) noexcept {
    if (standin::ownsChannel(handle))
        standin::cancelChannelIo(handle);
    else
        system_devices::cancelChannelIo(handle);
}

void closeChannel(ChannelHandle handle) noexcept {
    if (standin::ownsChannel(handle))
        standin::closeChannel(handle);
    else if (handle != kNoChannel)
        system_devices::closeChannel(handle);
}

std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out) {
    return standin::ownsChannel(handle)
               ? standin::registerHandleNotification(handle, callback, context, out)
               : system_devices::registerHandleNotification(handle, callback, context, out);
}

// Holds the state for both backends side by side, since the handle that decides between them is
// known only when a transfer is issued. One object can thus serve channels of either kind in turn.
struct ChannelTransfer::Impl {
    standin::Transfer standin;
    system_devices::Transfer system;
    // Names the backend of the latest issue. It starts false, so complete() goes to the system
    // side when nothing has been issued.
    bool standinIssued = false;
};

ChannelTransfer::ChannelTransfer() : impl_(std::make_unique<Impl>()) {}
ChannelTransfer::~ChannelTransfer() = default;

std::uint32_t ChannelTransfer::issueWrite(ChannelHandle handle, std::span<const std::byte> bytes) {
    // Recorded before issuing because complete() gets no handle and has only this flag to go by.
    impl_->standinIssued = standin::ownsChannel(handle);
    if (impl_->standinIssued) return standin::issueWrite(impl_->standin, handle, bytes);
    // One issue() serves both directions and takes a mutable pointer, hence the cast; true marks a
    // write, where issueRead() passes false. The length is narrowed to 32 bits, so a span must
    // stay below 4 GiB.
    return impl_->system.issue(handle, true, const_cast<std::byte*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size()));
}

std::uint32_t ChannelTransfer::issueRead(ChannelHandle handle, std::span<std::byte> bytes) {
    impl_->standinIssued = standin::ownsChannel(handle);
    if (impl_->standinIssued) return standin::issueRead(impl_->standin, handle, bytes);
    return impl_->system.issue(handle, false, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Must follow the issue it belongs to: a second issue before it, on a channel of the other
// backend, would turn the flag and ask the wrong side.
ChannelTransfer::Completion ChannelTransfer::complete() {
    return impl_->standinIssued ? standin::complete(impl_->standin) : impl_->system.complete();
}

void showRestartPrompt() {
    if (standinChosen())
        standin::showRestartPrompt();
    else
        system_devices::showRestartPrompt();
}

}  // namespace platform
