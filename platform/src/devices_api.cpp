/*
 * Carries out the public device classes by passing their calls to the backend object in impl_,
 * which the constructor obtains once and the destructor frees. Construction itself returns no
 * status, so callers learn of a failed start from error() or result(). The forwarding calls do not
 * test impl_, so a choose function has to return an object. DeviceNotification differs: its impl_
 * may be empty, which means no registration, and it can be moved.
 */
#include "device_backend.h"

// The classes of devices.h over whichever backend made their object.

namespace platform {

NewDeviceNode::NewDeviceNode(const DeviceGuid& classGuid) : impl_(chooseNewDeviceNode(classGuid)) {}
NewDeviceNode::~NewDeviceNode() = default;
std::uint32_t NewDeviceNode::error() const noexcept {
    return impl_->error();
}
// A new node is built in steps: createElement, then setHardwareIds, registerNode and
// installDriver. The backend judges the order; nothing is checked here.
std::uint32_t NewDeviceNode::createElement(std::u16string_view className) {
    return impl_->createElement(className);
}
std::uint32_t NewDeviceNode::setHardwareIds(const std::vector<std::u16string>& ids) {
    return impl_->setHardwareIds(ids);
}
std::uint32_t NewDeviceNode::registerNode() {
    return impl_->registerNode();
}
DeviceChange NewDeviceNode::installDriver() {
    return impl_->installDriver();
}
std::uint32_t NewDeviceNode::instanceId(std::u16string& id) const {
    return impl_->instanceId(id);
}
DeviceChange NewDeviceNode::removeNode() {
    return impl_->removeNode();
}

DeviceList::DeviceList(const DeviceGuid& interfaceClass, std::u16string_view enumerator, bool presentOnly)
    : impl_(chooseDeviceList(interfaceClass, enumerator, presentOnly)) {}
DeviceList::~DeviceList() = default;
std::uint32_t DeviceList::error() const noexcept {
    return impl_->error();
}
std::uint32_t DeviceList::element(std::uint32_t index) const {
    return impl_->element(index);
}
std::uint32_t DeviceList::instanceId(std::uint32_t index, std::u16string& id) const {
    return impl_->instanceId(index, id);
}
std::uint32_t DeviceList::hardwareIds(std::uint32_t index, std::vector<std::u16string>& ids) const {
    return impl_->hardwareIds(index, ids);
}
std::uint32_t DeviceList::confirmNode(std::uint32_t index) const {
    return impl_->confirmNode(index);
}
DeviceChange DeviceList::removeNode(std::uint32_t index) const {
    return impl_->removeNode(index);
}
DeviceList::Children DeviceList::children(std::uint32_t index, std::size_t bufferBytes) const {
    return impl_->children(index, bufferBytes);
}

DeviceNotification::DeviceNotification() noexcept = default;
DeviceNotification::DeviceNotification(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
DeviceNotification::~DeviceNotification() = default;
DeviceNotification::DeviceNotification(DeviceNotification&&) noexcept = default;
DeviceNotification& DeviceNotification::operator=(DeviceNotification&& other) noexcept {
    // Without this test, moving an object onto itself would end its own registration.
    if (this != &other) {
        impl_.reset();  // the old registration ends before the new one is taken
        impl_ = std::move(other.impl_);
    }
    return *this;
}
void DeviceNotification::unregister() noexcept {
    impl_.reset();
}

EndpointEnumerator::EndpointEnumerator() : impl_(chooseEndpointEnumerator()) {}
EndpointEnumerator::~EndpointEnumerator() = default;
std::int32_t EndpointEnumerator::result() const noexcept {
    return impl_->result();
}
std::int32_t EndpointEnumerator::enumerate(std::uint32_t stateMask, std::uint32_t& count) {
    return impl_->enumerate(stateMask, count);
}
std::int32_t EndpointEnumerator::endpointId(std::uint32_t index, std::u16string& id) const {
    return impl_->endpointId(index, id);
}
std::int32_t EndpointEnumerator::openPropertyStore(std::uint32_t index) {
    return impl_->openPropertyStore(index);
}
std::int32_t EndpointEnumerator::setDeviceDescription(std::uint32_t index, std::u16string_view text) {
    return impl_->setDeviceDescription(index, text);
}
std::int32_t EndpointEnumerator::deviceDescription(std::uint32_t index, std::u16string& text) const {
    return impl_->deviceDescription(index, text);
}
std::int32_t EndpointEnumerator::registerNotificationClient(IEndpointNotificationClient& client) {
    return impl_->registerNotificationClient(client);
}
std::int32_t EndpointEnumerator::unregisterNotificationClient(IEndpointNotificationClient& client) {
    return impl_->unregisterNotificationClient(client);
}

}  // namespace platform
