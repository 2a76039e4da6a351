#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "audioservice/device_log.h"
#include "platform/devices.h"

// The service's end of the data channel of one virtual audio device: the file opened on the
// device's interface path + "\Control", crossed by one whole-buffer write (processed audio) and one
// whole-buffer read (audio to process) per chunk, and the device-handle notifications that announce
// the device's removal.

namespace audioservice {

// The channel calls that the object makes on the device layer and that a cancel can race with.
// The service takes SystemChannelIo(); tests hand in one that lets a cancel land between the
// object's check and the device's issue, where the system's cancellation finds nothing to cancel.
// [any-thread] as the device layer's calls.
class IChannelIo {
  public:
    virtual std::uint32_t Issue(platform::ChannelTransfer& transfer, platform::ChannelHandle handle,
                                bool write, std::span<std::byte> buffer) = 0;
    virtual void Cancel(platform::ChannelHandle handle) noexcept = 0;

  protected:
    ~IChannelIo() = default;
};

IChannelIo& SystemChannelIo();

// Removal states of the channel's device.
namespace removal_state {
inline constexpr int kNone = 0;     // before the first registration
inline constexpr int kWatched = 1;  // open and watched
inline constexpr int kQueried = 2;  // removal queried: transfers are cancelled, the owner closes
inline constexpr int kRefused = 3;  // the removal was refused: the device stays
inline constexpr int kRemoved = 4;  // removal pending or complete
}  // namespace removal_state

// Threads: the instance thread opens the channel and transfers; any thread may cancel; the
// system's notification thread changes the removal state. The channel lock guards the handle and
// the cancelled mark for the short cancel and close sequences, never across a transfer; the state
// lock guards the removal state and is never held together with the channel lock.
class CDriver {
  public:
    explicit CDriver(DeviceLog log = StandardErrorDeviceLog(), IChannelIo& io = SystemChannelIo());
    virtual ~CDriver();
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    // [instance thread] Opens interface path + "\Control" (exclusive, overlapped) and stores the
    // handle; the system's error number, 0 on success (kSharingViolation when it is open elsewhere).
    // The owner clears the cancelled mark first (ClearCancelled).
    std::uint32_t OpenChannel(std::u16string_view interfacePath);

    // [instance thread] One transfer of the whole buffer, written to the device or filled from it.
    // False when the channel is closed or cancelled, the transfer failed, was cancelled or moved
    // fewer bytes than the buffer holds. Allocates nothing.
    bool Transfer(bool write, std::span<std::byte> buffer);

    // [any-thread] Marks the channel cancelled and cancels its pending transfers; every later
    // transfer fails until the owner clears the mark.
    void CancelTransfer();

    // [any-thread] Takes the handle out and closes it after cancelling its pending transfers;
    // nothing when it is closed already.
    void CloseChannel();

    // [instance thread] Clears the cancelled mark, before the next opening.
    void ClearCancelled();
    bool Cancelled() const;
    bool IsOpen() const noexcept { return handle_.load() != platform::kNoChannel; }

    // [instance thread] After the handle has been stored: watches it for removal (state
    // kWatched). A failed registration is logged at ERROR and tolerated.
    void RegisterRemovalNotification();

    // The removal state; read it under StateLock() and wait for its changes on StateCondition().
    std::mutex& StateLock() const noexcept { return stateLock_; }
    std::condition_variable& StateCondition() const noexcept { return stateCondition_; }
    int RemovalState() const noexcept { return removalState_; }

  private:
    static std::uint32_t RemovalNotificationCallback(void* context, platform::DeviceNotifyAction action,
                                                     std::u16string_view symbolicLink);
    void SetRemovalState(int state);

    DeviceLog log_;
    IChannelIo& io_;
    mutable std::mutex channelLock_;
    std::atomic<platform::ChannelHandle> handle_{platform::kNoChannel};
    std::atomic<bool> cancelled_{false};
    platform::ChannelTransfer transfer_;  // the single completion event of every transfer
    mutable std::mutex stateLock_;
    mutable std::condition_variable stateCondition_;
    int removalState_ = removal_state::kNone;
    platform::DeviceNotification notification_;
};

}  // namespace audioservice
