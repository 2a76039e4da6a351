#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the virtual-audio service asks of the system's device management: the driver store, device
// nodes, the device interfaces of a class with their notifications, the data channel of one device
// with its handle notifications, the audio endpoints of a device, and the restart prompt.
//
// Two backends behind the same calls. Windows: SetupAPI, newdev, the Configuration Manager,
// overlapped file I/O and the Core Audio device API. The stand-in: a client of the virtual-driver
// daemon (standin/vdriver) over a loopback TCP connection; it is the only backend on Linux and the
// one a Windows build takes when the setting QUIRAL_VDRIVER_ADDRESS is given (devices_standin.h).
// The backend is chosen again at every call that opens something, so a test may start a daemon
// of its own; what is open stays with the backend that opened it.
//
// Results are the system's own numbers: Win32 error numbers (uint32_t, 0 is success), the
// Configuration Manager's CONFIGRET values, and HRESULTs for the endpoint calls. Texts are UTF-16,
// as the system keeps them. [any-thread] unless noted.

namespace platform {

// Win32 error numbers the device calls give (and the stand-in gives in the same places).
namespace device_error {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;  // the channel is open already
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNoMoreItems = 259;  // end of a list; the driver store: same or newer driver
inline constexpr std::uint32_t kOperationAborted = 995;  // a cancelled transfer
inline constexpr std::uint32_t kIoIncomplete = 996;      // completion asked of a transfer not under way
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kInvalidClass = 0xE0000209;     // a package without a device setup class
inline constexpr std::uint32_t kNoSuchDevinst = 0xE000020B;    // no device node with that id or hardware id
inline constexpr std::uint32_t kNoCompatDrivers = 0xE0000228;  // the store has no driver for the node
}  // namespace device_error

// CONFIGRET values of the notification and interface-list calls.
namespace config_result {
inline constexpr std::uint32_t kSuccess = 0x00;
inline constexpr std::uint32_t kOutOfMemory = 0x02;
inline constexpr std::uint32_t kInvalidData = 0x1F;
inline constexpr std::uint32_t kFailure = 0x13;
inline constexpr std::uint32_t kBufferSmall = 0x1A;
}  // namespace config_result

// HRESULTs of the endpoint calls.
namespace endpoint_result {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057);
inline constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x80070490);
inline constexpr std::int32_t kNotInitialized =
    static_cast<std::int32_t>(0x800401F0);  // no COM on the thread
}  // namespace endpoint_result

// A GUID in the system's layout.
struct DeviceGuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8]{};

    friend bool operator==(const DeviceGuid&, const DeviceGuid&) = default;
};

// "{3911A89F-3F37-40A2-BCAC-7A81A0906668}": braces, upper-case hexadecimal.
std::string guidText(const DeviceGuid& guid);
// The GUID of such a text (braces optional, either case), or nothing.
std::optional<DeviceGuid> parseGuid(std::string_view text);

// The device-interface class of the virtual audio driver's devices.
inline constexpr DeviceGuid kVirtualAudioInterfaceClass{
    0x3911A89F, 0x3F37, 0x40A2, {0xBC, 0xAC, 0x7A, 0x81, 0xA0, 0x90, 0x66, 0x68}};

// ---------------------------------------------------------------------------------------------
// The driver store

// A result that may say the change needs a system restart.
struct DeviceChange {
    std::uint32_t error = device_error::kSuccess;
    bool restartNeeded = false;
};

// Puts the driver package of an INF file into the driver store (DiInstallDriverW, no flags).
// kNoMoreItems when the store holds the same or a newer driver version.
DeviceChange installDriverPackage(std::u16string_view infPath);

// Updates the present devices with the hardware id to the package's driver
// (UpdateDriverForPlugAndPlayDevicesW, no flags). kNoSuchDevinst when no device has the id.
DeviceChange updateDevicesOfHardwareId(std::u16string_view hardwareId, std::u16string_view infPath);

// The device setup class an INF file names in its [Version] section (SetupDiGetINFClassW; the
// name is at most 31 characters).
struct InfClass {
    std::uint32_t error = device_error::kSuccess;
    DeviceGuid classGuid;
    std::u16string className;
};
InfClass readInfClass(std::u16string_view infPath);

// ---------------------------------------------------------------------------------------------
// Device nodes

// A new root-enumerated device node, built step by step as the system does it: an empty device
// information set of a class, one element with a generated id, its hardware ids, its registration,
// then the installation of the best driver of the store. The set is released with the object; a
// registered node stays in the system unless removeNode is called. [one thread at a time]
class NewDeviceNode {
  public:
    struct Impl;

    // An empty device information set of the class (SetupDiCreateDeviceInfoList); error() says
    // whether it could be made.
    explicit NewDeviceNode(const DeviceGuid& classGuid);
    ~NewDeviceNode();
    NewDeviceNode(const NewDeviceNode&) = delete;
    NewDeviceNode& operator=(const NewDeviceNode&) = delete;

    // The failure of the set's creation, or 0.
    std::uint32_t error() const noexcept;

    // The element named by the class name, the system generating the instance id
    // (SetupDiCreateDeviceInfoW with DICD_GENERATE_ID).
    std::uint32_t createElement(std::u16string_view className);
    // The hardware-id property (SPDRP_HARDWAREID), a multi-string of these ids.
    std::uint32_t setHardwareIds(const std::vector<std::u16string>& ids);
    // Registers the element as a root-enumerated node (DIF_REGISTERDEVICE).
    std::uint32_t registerNode();
    // Installs the store's best driver on the node (DiInstallDevice); the node then exposes its
    // device interface and endpoints.
    DeviceChange installDriver();
    // The node's device instance id (at most 259 characters), e.g. "ROOT\MEDIA\0000".
    std::uint32_t instanceId(std::u16string& id) const;
    // Removes the registered node again (DIF_REMOVE), for a creation that failed after it.
    DeviceChange removeNode();

  private:
    std::unique_ptr<Impl> impl_;
};

// The device nodes that expose the interfaces of a class (SetupDiGetClassDevsW with
// DIGCF_DEVICEINTERFACE), optionally only the present ones and only those whose instance id is
// `enumerator`. A snapshot: nodes that come or go later do not change it. [one thread at a time]
class DeviceList {
  public:
    struct Impl;

    DeviceList(const DeviceGuid& interfaceClass, std::u16string_view enumerator, bool presentOnly);
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The failure of the listing (the list is then empty), or 0.
    std::uint32_t error() const noexcept;

    // Element `index` (SetupDiEnumDeviceInfo): 0, or kNoMoreItems past the end.
    std::uint32_t element(std::uint32_t index) const;
    // The element's device instance id.
    std::uint32_t instanceId(std::uint32_t index, std::u16string& id) const;
    // The element's hardware ids (SPDRP_HARDWAREID).
    std::uint32_t hardwareIds(std::uint32_t index, std::vector<std::u16string>& ids) const;
    // Confirms the element's node with the Configuration Manager (SetupDiGetDeviceInfoListDetail
    // and CM_Get_Device_ID_Ex, at most 199 characters): 0 when the system knows the node.
    std::uint32_t confirmNode(std::uint32_t index) const;
    // Removes the element's node in all hardware profiles (DIF_REMOVE). Open channels of the node
    // get the removal notifications first; a removal that cannot finish (a handle stays open)
    // keeps the node and says that a restart is needed.
    DeviceChange removeNode(std::uint32_t index) const;

    // DEVPKEY_Device_Children of the element, read into a buffer of `bufferBytes` bytes
    // (SetupDiGetDevicePropertyW). A list that does not fit fails with kInsufficientBuffer.
    struct Children {
        std::uint32_t error = device_error::kSuccess;
        std::uint32_t propertyType = 0;  // DEVPROP_TYPE_STRING_LIST when it is a list
        std::vector<std::u16string> entries;
    };
    Children children(std::uint32_t index, std::size_t bufferBytes) const;

  private:
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::uint32_t kDevicePropertyStringList = 0x2012;  // DEVPROP_TYPE_STRING_LIST

// ---------------------------------------------------------------------------------------------
// Device interfaces and their notifications

// The present interfaces of a class as the system lists them
// (CM_Get_Device_Interface_List_SizeW and CM_Get_Device_Interface_ListW with
// CM_GET_DEVICE_INTERFACE_LIST_PRESENT): zero-terminated paths followed by one empty text, so an
// empty list holds one character. The result is a CONFIGRET.
struct InterfaceList {
    std::uint32_t result = config_result::kSuccess;
    std::u16string buffer;  // the multi-string itself, its size the list size
};
InterfaceList presentInterfaces(const DeviceGuid& interfaceClass);

// The paths of such a buffer, in order.
std::vector<std::u16string_view> interfacePaths(std::u16string_view buffer);

// The CM_NOTIFY_ACTION values.
enum class DeviceNotifyAction : std::uint32_t {
    kInterfaceArrival = 0,
    kInterfaceRemoval = 1,
    kQueryRemove = 2,
    kQueryRemoveFailed = 3,
    kRemovePending = 4,
    kRemoveComplete = 5,
};

// [notification thread] Called on a thread of the backend, one call at a time per registration;
// class and handle registrations have threads of their own, so one may block while the other is
// called. `symbolicLink` is the interface path for interface actions, empty otherwise, valid for
// the call. The return value is ignored except for kQueryRemove, where a non-zero value vetoes.
using DeviceNotifyCallback = std::uint32_t (*)(void* context, DeviceNotifyAction action,
                                               std::u16string_view symbolicLink);

// A registration; ending it (unregister or destruction) waits for a running callback to return,
// so it must not be ended from its own callback.
class DeviceNotification {
  public:
    struct Impl;

    DeviceNotification() noexcept;
    ~DeviceNotification();
    DeviceNotification(DeviceNotification&&) noexcept;
    DeviceNotification& operator=(DeviceNotification&&) noexcept;

    bool registered() const noexcept { return impl_ != nullptr; }
    // Unregisters (CM_Unregister_Notification); nothing when not registered.
    void unregister() noexcept;

    explicit DeviceNotification(std::unique_ptr<Impl> impl) noexcept;

  private:
    std::unique_ptr<Impl> impl_;
};

// CM_Register_Notification for the arrival and removal of the interfaces of a class. The result is
// a CONFIGRET; on success `out` holds the registration.
std::uint32_t registerInterfaceNotification(const DeviceGuid& interfaceClass, DeviceNotifyCallback callback,
                                            void* context, DeviceNotification& out);

// ---------------------------------------------------------------------------------------------
// The channel

// An open channel as the system names it: a HANDLE on Windows, a number of the stand-in; a plain
// value so that its owner can exchange it atomically.
using ChannelHandle = std::intptr_t;
inline constexpr ChannelHandle kNoChannel = -1;  // INVALID_HANDLE_VALUE

// Opens interface path + "\Control" (the caller adds it) for reading and writing, exclusively and
// overlapped (CreateFileW, share mode 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED). A second open of
// the same device fails with kSharingViolation; a path of no present device with kFileNotFound.
ChannelHandle openChannel(std::u16string_view controlPath, std::uint32_t& error);

// Cancels every pending transfer of the handle (CancelIoEx without an OVERLAPPED); each completes
// with kOperationAborted. The stand-in keeps the cancellation in force until the handle is closed:
// later transfers complete with kOperationAborted too.
void cancelChannelIo(ChannelHandle handle) noexcept;

// Closes the handle; a pending transfer completes with kOperationAborted.
void closeChannel(ChannelHandle handle) noexcept;

// One transfer at a time with its own completion event (an OVERLAPPED and a manual-reset event on
// Windows), made once by the channel's user so that no transfer allocates.
// [one thread at a time] issue and complete come from the transferring thread; the handle's
// cancellation and closing may come from any thread.
class ChannelTransfer {
  public:
    struct Impl;

    ChannelTransfer();
    ~ChannelTransfer();
    ChannelTransfer(const ChannelTransfer&) = delete;
    ChannelTransfer& operator=(const ChannelTransfer&) = delete;

    // Starts a write of the whole buffer (WriteFile) or a read filling it (ReadFile) on the
    // overlapped handle, after resetting the event. kIoPending when it is under way (also when it
    // finished at once: complete() then answers at once), any other value when it failed to start.
    std::uint32_t issueWrite(ChannelHandle handle, std::span<const std::byte> bytes);
    std::uint32_t issueRead(ChannelHandle handle, std::span<std::byte> bytes);

    // Waits without a time-out for the event of the issued transfer, then takes its result
    // (GetOverlappedResult with wait): the error (0 on success) and the bytes transferred.
    struct Completion {
        std::uint32_t error = device_error::kSuccess;
        std::uint32_t transferred = 0;
    };
    Completion complete();

  private:
    std::unique_ptr<Impl> impl_;
};

// CM_Register_Notification for the removal actions of an open handle (kQueryRemove,
// kQueryRemoveFailed, kRemovePending, kRemoveComplete). The result is a CONFIGRET.
std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out);

// ---------------------------------------------------------------------------------------------
// Endpoints

// DEVICE_STATE_* and EDataFlow values.
inline constexpr std::uint32_t kEndpointActive = 0x1;
inline constexpr std::uint32_t kEndpointDisabled = 0x2;
inline constexpr std::uint32_t kEndpointNotPresent = 0x4;
inline constexpr std::uint32_t kEndpointUnplugged = 0x8;
enum class EndpointFlow : std::uint32_t {
    kRender = 0,
    kCapture = 1,
};

// What the system tells an endpoint notification client (IMMNotificationClient).
// [notification thread] calls come on system threads; the results are HRESULTs.
class IEndpointNotificationClient {
  public:
    virtual std::int32_t onDeviceStateChanged(std::u16string_view endpointId, std::uint32_t state) = 0;
    virtual std::int32_t onDeviceAdded(std::u16string_view endpointId) = 0;
    virtual std::int32_t onDeviceRemoved(std::u16string_view endpointId) = 0;
    virtual std::int32_t onDefaultDeviceChanged(EndpointFlow flow, std::uint32_t role,
                                                std::u16string_view endpointId) = 0;
    virtual std::int32_t onPropertyValueChanged(std::u16string_view endpointId) = 0;

  protected:
    ~IEndpointNotificationClient() = default;
};

// The system's endpoint enumerator (CoCreateInstance of MMDeviceEnumerator, CLSCTX_ALL), made on
// a thread that joined COM (comInitialize) and used on that thread only.
class EndpointEnumerator {
  public:
    struct Impl;

    EndpointEnumerator();
    ~EndpointEnumerator();
    EndpointEnumerator(const EndpointEnumerator&) = delete;
    EndpointEnumerator& operator=(const EndpointEnumerator&) = delete;

    // The result of the creation; the other calls fail unless it is kOk.
    std::int32_t result() const noexcept;

    // Takes the endpoints of both data-flow directions whose state is in `stateMask`
    // (EnumAudioEndpoints(eAll, mask)), in the system's order; `count` is their number.
    std::int32_t enumerate(std::uint32_t stateMask, std::uint32_t& count);
    // The id of an endpoint of the last enumeration (IMMDevice::GetId).
    std::int32_t endpointId(std::uint32_t index, std::u16string& id) const;
    // Opens its property store for writing (OpenPropertyStore(STGM_WRITE)); kOk once opened.
    std::int32_t openPropertyStore(std::uint32_t index);
    // Sets PKEY_Device_DeviceDesc on an endpoint whose store is open, as a VT_LPWSTR value.
    std::int32_t setDeviceDescription(std::uint32_t index, std::u16string_view text);
    // Reads PKEY_Device_DeviceDesc of an endpoint (its store opened for reading).
    std::int32_t deviceDescription(std::uint32_t index, std::u16string& text) const;

    // RegisterEndpointNotificationCallback / UnregisterEndpointNotificationCallback. The client
    // must outlive its registration.
    std::int32_t registerNotificationClient(IEndpointNotificationClient& client);
    std::int32_t unregisterNotificationClient(IEndpointNotificationClient& client);

  private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The restart prompt

// Asks the user whether to restart the system now (SetupPromptReboot). Never restarts anything
// itself beyond what the user chooses; the stand-in records "prompt shown".
void showRestartPrompt();

}  // namespace platform
