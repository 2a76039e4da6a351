/*
 * Holds the control channel of one device, moves buffers over it and follows the device's removal.
 * Transfer issues one read or write and waits for it, while CancelTransfer, called from another
 * thread, ends that wait and makes later transfers fail until ClearCancelled. Removal notices
 * arrive in a static callback, which records the state and wakes those waiting on stateCondition_.
 * The channel has to be open before RegisterRemovalNotification, which watches its handle.
 */
#include "audioservice/driver_channel.h"

namespace audioservice {
namespace {

namespace err = platform::device_error;

class SystemIo final : public IChannelIo {
  public:
    std::uint32_t Issue(platform::ChannelTransfer& transfer, platform::ChannelHandle handle, bool write,
                        std::span<std::byte> buffer) override {
        return write ? transfer.issueWrite(handle, buffer) : transfer.issueRead(handle, buffer);
    }

    void Cancel(platform::ChannelHandle handle) noexcept override { platform::cancelChannelIo(handle); }
};

}  // namespace

IChannelIo& SystemChannelIo() {
    static SystemIo io;
    return io;
}

CDriver::CDriver(DeviceLog log, IChannelIo& io) : log_(std::move(log)), io_(io) {}

CDriver::~CDriver() {
    CloseChannel();
    // The registration holds a raw pointer to this object, so it must end before the members are
    // destroyed.
    notification_.unregister();
}

std::uint32_t CDriver::OpenChannel(std::u16string_view interfacePath) {
    std::u16string path(interfacePath);
    path += u"\\Control";
    std::uint32_t error = err::kSuccess;
    const platform::ChannelHandle handle = platform::openChannel(path, error);
    if (handle != platform::kNoChannel) handle_.store(handle);
    // Missing handle with a success code becomes kGenFailure, so that kSuccess always means that
    // handle_ was set.
    return handle == platform::kNoChannel && error == err::kSuccess ? err::kGenFailure : error;
}

bool CDriver::Transfer(bool write, std::span<std::byte> buffer) {
    const platform::ChannelHandle handle = handle_.load();
    if (handle == platform::kNoChannel || cancelled_.load()) return false;
    if (io_.Issue(transfer_, handle, write, buffer) != err::kIoPending) return false;
    // A cancel that came between the test above and the issue found nothing to cancel; the
    // transfer would then wait on an idle device for ever, and whoever cancelled with it.
    if (cancelled_.load()) {
        std::lock_guard lock(channelLock_);
        // Compared again under the lock, because CloseChannel may have closed this handle since it
        // was loaded, and a closed handle must not be used.
        if (handle_.load() == handle) io_.Cancel(handle);
    }
    const platform::ChannelTransfer::Completion done = transfer_.complete();
    // A partial transfer is a failure, for example 60 bytes of a 64-byte buffer, and so is a
    // complete one if a cancel arrived meanwhile.
    return !cancelled_.load() && done.error == err::kSuccess && done.transferred == buffer.size();
}

void CDriver::CancelTransfer() {
    std::lock_guard lock(channelLock_);
    // Set before the cancel: a transfer being issued at this moment is either found by the cancel
    // or sees the flag in its second test.
    cancelled_.store(true);
    if (const platform::ChannelHandle handle = handle_.load(); handle != platform::kNoChannel)
        io_.Cancel(handle);
}

void CDriver::CloseChannel() {
    std::lock_guard lock(channelLock_);
    // The exchange makes a second close do nothing, and the lock keeps CancelTransfer from using
    // the handle while it is closed.
    const platform::ChannelHandle handle = handle_.exchange(platform::kNoChannel);
    if (handle == platform::kNoChannel) return;
    io_.Cancel(handle);
    platform::closeChannel(handle);
}

void CDriver::ClearCancelled() {
    std::lock_guard lock(channelLock_);
    cancelled_.store(false);
}

bool CDriver::Cancelled() const {
    return cancelled_.load();
}

void CDriver::RegisterRemovalNotification() {
    notification_.unregister();
    // Set before registering, so that a notice arriving at once is not overwritten with kWatched.
    SetRemovalState(removal_state::kWatched);
    const std::uint32_t result = platform::registerHandleNotification(
        handle_.load(), &CDriver::RemovalNotificationCallback, this, notification_);
    if (result != platform::config_result::kSuccess && log_)
        log_(logcore::kError, "CM_Register_Notification failed, error " + std::to_string(result));
}

void CDriver::SetRemovalState(int state) {
    {
        std::lock_guard lock(stateLock_);
        removalState_ = state;
    }
    stateCondition_.notify_all();
}

std::uint32_t CDriver::RemovalNotificationCallback(void* context, platform::DeviceNotifyAction action,
                                                   std::u16string_view) {
    auto* self = static_cast<CDriver*>(context);
    switch (action) {
        case platform::DeviceNotifyAction::kQueryRemove:
            // The state first, so that the owner, woken by its failed transfer, finds it queried;
            // the instance thread closes the handle, which lets the removal go on.
            self->SetRemovalState(removal_state::kQueried);
            self->CancelTransfer();
            break;
        case platform::DeviceNotifyAction::kQueryRemoveFailed:
            self->SetRemovalState(removal_state::kRefused);
            break;
        case platform::DeviceNotifyAction::kRemovePending:
        case platform::DeviceNotifyAction::kRemoveComplete:
            self->SetRemovalState(removal_state::kRemoved);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace audioservice
