// The Windows backend of devices.h: SetupAPI, newdev, the Configuration Manager, overlapped file
// I/O and the Core Audio device API.

#ifndef WINVER
#define WINVER 0x0A00
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif

#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <mmdeviceapi.h>
#include <newdev.h>
#include <propidl.h>
#include <setupapi.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "devices_system.h"

// What MinGW's headers leave out of the system's interface (cfgmgr32 exports them).
extern "C" {
// Registration is bound to the object passed as context, which has to stay at one address until
// CM_Unregister_Notification has returned.
DECLSPEC_IMPORT CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context,
                                                          PCM_NOTIFY_CALLBACK callback,
                                                          PHCMNOTIFICATION notification);
DECLSPEC_IMPORT CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION notification);
DECLSPEC_IMPORT DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET result, DWORD defaultError);
}
#ifndef DIIDFLAG_INSTALLCOPYINFDRIVERS
#define DIIDFLAG_INSTALLCOPYINFDRIVERS 0x00000008
#endif

namespace platform::system_devices {

namespace {

// Our own copies of the identifiers, so that no import library needs to carry them.
constexpr GUID kClsidMMDeviceEnumerator{
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIidMMDeviceEnumerator{
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kIidMMNotificationClient{
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
constexpr GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr PROPERTYKEY kDeviceDescKey{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};
constexpr DEVPROPKEY kDeviceChildrenKey{
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 9};

// Copies field by field, so the two structs need not share a layout; only the last part must be
// eight bytes in both.
GUID toGuid(const DeviceGuid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4, 8);
    return out;
}

DeviceGuid fromGuid(const GUID& g) {
    DeviceGuid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4, g.Data4, 8);
    return out;
}

// wchar_t is 16 bits wide on Windows, so the units can be reread in place. The pointer is good
// only while s lives unchanged, so callers first copy their string_view into a named string. That
// copy also supplies the terminating NUL, which a view does not promise.
const wchar_t* wide(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

// Copies up to the first NUL, so s must be non-null and terminated.
std::u16string fromWide(const wchar_t* s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s));
}

// To be called straight after the failing call, because a later system call on the same thread can
// overwrite the value.
std::uint32_t lastError() {
    return static_cast<std::uint32_t>(::GetLastError());
}

// newdev's driver-store calls, which MinGW's import library does not carry: taken from the DLL,
// and ERROR_CALL_NOT_IMPLEMENTED where the system has none.
struct NewdevCalls {
    using InstallDriver = BOOL(WINAPI*)(HWND, LPCWSTR, DWORD, PBOOL);
    using InstallDevice = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, PBOOL);
    // Stays null when the DLL or the entry point is absent, so callers test it before each use.
    InstallDriver installDriver = nullptr;
    InstallDevice installDevice = nullptr;
};

// The lookup runs once, on first use, and C++ makes that first run safe across threads. The module
// is not freed here, because the stored pointers are used until the process ends.
const NewdevCalls& newdev() {
    static const NewdevCalls calls = [] {
        NewdevCalls c;
        if (HMODULE module = ::LoadLibraryW(L"newdev.dll")) {
            c.installDriver = reinterpret_cast<NewdevCalls::InstallDriver>(
                reinterpret_cast<void*>(::GetProcAddress(module, "DiInstallDriverW")));
            c.installDevice = reinterpret_cast<NewdevCalls::InstallDevice>(
                reinterpret_cast<void*>(::GetProcAddress(module, "DiInstallDevice")));
        }
        return c;
    }();
    return calls;
}

// Splits a double-NUL-terminated list. "AB\0C\0\0" gives "AB" at 0, steps past its NUL to 3, gives
// "C", then meets the empty string at 5 and stops. The units bound also ends the walk when
// terminators are absent, so the last string may run right up to it.
std::vector<std::u16string> splitMultiString(const char16_t* p, std::size_t units) {
    std::vector<std::u16string> out;
    std::size_t at = 0;
    while (at < units && p[at] != u'\0') {
        std::u16string s;
        while (at < units && p[at] != u'\0')
            s.push_back(p[at++]);
        out.push_back(std::move(s));
        ++at;
    }
    return out;
}

struct InfoSetDeleter {
    void operator()(void* set) const noexcept { ::SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(set)); }
};
using InfoSet = std::unique_ptr<void, InfoSetDeleter>;

// SetupAPI reports failure as INVALID_HANDLE_VALUE, not null. Turning it into null lets callers
// test the pointer and keeps the deleter from running on a set that was not created.
InfoSet makeSet(HDEVINFO set) {
    return InfoSet(set == INVALID_HANDLE_VALUE ? nullptr : set);
}

// The class installer leaves its wish for a restart in the install parameters' flags, not in its
// return value, so they are read back after the call. Either flag is enough. If the parameters
// can't be read, the answer is false.
bool restartOf(HDEVINFO set, SP_DEVINFO_DATA* data) {
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    return ::SetupDiGetDeviceInstallParamsW(set, data, &params) &&
           (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
}

// Shared by SystemNewNode and SystemList. Two steps: the parameters are attached to the element,
// then the class installer is run and picks them up. InstallFunction must name the same request as
// that call.
DeviceChange removeInAllProfiles(HDEVINFO set, SP_DEVINFO_DATA* data) {
    SP_REMOVEDEVICE_PARAMS params{};
    // cbSize covers the header alone, while the size passed to SetupDiSetClassInstallParamsW
    // covers the whole structure that starts with it.
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    // Global scope takes the device out of every hardware profile, not just the current one.
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    if (!::SetupDiSetClassInstallParamsW(set, data, &params.ClassInstallHeader, sizeof params) ||
        !::SetupDiCallClassInstaller(DIF_REMOVE, set, data))
        return {lastError(), false};
    return {0, restartOf(set, data)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The driver store

DeviceChange installDriverPackage(std::u16string_view infPath) {
    // The view may lack a terminating NUL; the copy has one, and it outlives the call that reads
    // it.
    const std::u16string path(infPath);
    BOOL reboot = FALSE;
    if (newdev().installDriver == nullptr) return {ERROR_CALL_NOT_IMPLEMENTED, false};
    if (!newdev().installDriver(nullptr, wide(path), 0, &reboot)) return {lastError(), false};
    // Success and the need for a restart are separate answers: error 0 with true means installed,
    // but not in full effect until Windows restarts.
    return {0, reboot != FALSE};
}

// Works on the devices present now that carry this hardware ID, unlike installDriverPackage(),
// which starts from the package. With flags 0 nothing is forced: Windows leaves a device alone
// when its current driver matches at least as well, and reports that as an error.
DeviceChange updateDevicesOfHardwareId(std::u16string_view hardwareId, std::u16string_view infPath) {
    const std::u16string id(hardwareId);
    const std::u16string path(infPath);
    BOOL reboot = FALSE;
    if (!::UpdateDriverForPlugAndPlayDevicesW(nullptr, wide(id), wide(path), 0, &reboot))
        return {lastError(), false};
    return {0, reboot != FALSE};
}

InfClass readInfClass(std::u16string_view infPath) {
    InfClass result;
    const std::u16string path(infPath);
    GUID guid{};
    wchar_t name[32]{};
    DWORD required = 0;
    // The 32 units include the terminating NUL. A class name that doesn't fit makes the call fail,
    // so className is never a cut-off name.
    if (!::SetupDiGetINFClassW(wide(path), &guid, name, 32, &required)) {
        result.error = lastError();
        return result;
    }
    result.classGuid = fromGuid(guid);
    result.className = fromWide(name);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Nodes

namespace {

// Builds one new device node in steps that share data_, the element's record in the set.
// createElement() comes first; the other steps return kInvalidParameter until it has succeeded.
// Then come setHardwareIds(), registerNode() and installDriver(), since a driver is matched by the
// hardware IDs of a registered device.
class SystemNewNode final : public NewDeviceNode::Impl {
  public:
    // A constructor can't return a status, so a failed set is kept in error_ and handed out by
    // error() and createElement(). The set is tied to guid_, and its elements must be of that same
    // class.
    explicit SystemNewNode(const DeviceGuid& classGuid) : guid_(toGuid(classGuid)) {
        set_ = makeSet(::SetupDiCreateDeviceInfoList(&guid_, nullptr));
        if (!set_) error_ = lastError();
        // SetupAPI checks cbSize to know the structure's version, so it must be set before data_
        // is first passed.
        data_.cbSize = sizeof data_;
    }

    std::uint32_t error() const noexcept override { return error_; }

    std::uint32_t createElement(std::u16string_view className) override {
        if (!set_) return error_;
        const std::u16string name(className);
        // With DICD_GENERATE_ID the name is only the stem of an instance ID, and Windows adds a
        // free number: "NET" can become ROOT\NET\0000. The result lands in data_, which the later
        // steps use.
        if (!::SetupDiCreateDeviceInfoW(set(), wide(name), &guid_, nullptr, nullptr, DICD_GENERATE_ID,
                                        &data_))
            return lastError();
        created_ = true;
        return 0;
    }

    // Packs the IDs into one REG_MULTI_SZ value. {"A", "BC"} becomes "A\0BC\0\0", 6 units and so
    // 12 bytes; the property's size is counted in bytes. Order is kept and matters, as Windows
    // expects the most specific ID first. An empty ID would end the list early for a reader.
    std::uint32_t setHardwareIds(const std::vector<std::u16string>& ids) override {
        if (!created_) return device_error::kInvalidParameter;
        std::u16string multi;
        for (const auto& id : ids) {
            multi += id;
            multi.push_back(u'\0');
        }
        // The extra NUL closes the list; without it a reader would run on past the last ID.
        multi.push_back(u'\0');
        if (!::SetupDiSetDeviceRegistryPropertyW(set(), &data_, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE*>(multi.data()),
                                                 static_cast<DWORD>(multi.size() * sizeof(char16_t))))
            return lastError();
        return 0;
    }

    // Turns the element, so far known only to this set, into a device the Plug and Play manager
    // knows.
    std::uint32_t registerNode() override {
        if (!created_) return device_error::kInvalidParameter;
        if (!::SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set(), &data_)) return lastError();
        return 0;
    }

    DeviceChange installDriver() override {
        if (!created_) return {device_error::kInvalidParameter, false};
        BOOL reboot = FALSE;
        if (newdev().installDevice == nullptr) return {ERROR_CALL_NOT_IMPLEMENTED, false};
        // No driver is named, so Windows searches for the best match to the node's hardware IDs.
        // The set and data_ must therefore still be those that createElement() filled.
        if (!newdev().installDevice(nullptr, set(), &data_, nullptr, DIIDFLAG_INSTALLCOPYINFDRIVERS, &reboot))
            return {lastError(), false};
        return {0, reboot != FALSE};
    }

    std::uint32_t instanceId(std::u16string& id) const override {
        if (!created_) return device_error::kInvalidParameter;
        wchar_t buffer[260]{};
        DWORD required = 0;
        // The API takes a non-const pointer, hence the cast in this const method. An ID longer
        // than the buffer fails with an error and leaves id untouched.
        if (!::SetupDiGetDeviceInstanceIdW(set(), const_cast<SP_DEVINFO_DATA*>(&data_), buffer, 260,
                                           &required))
            return lastError();
        id = fromWide(buffer);
        return 0;
    }

    DeviceChange removeNode() override {
        if (!created_) return {device_error::kInvalidParameter, false};
        return removeInAllProfiles(set(), &data_);
    }

  private:
    HDEVINFO set() const { return static_cast<HDEVINFO>(set_.get()); }

    GUID guid_;
    InfoSet set_;
    std::uint32_t error_ = 0;
    SP_DEVINFO_DATA data_{};
    bool created_ = false;
};

// Holds a snapshot of the devices that offer one interface class, taken in the constructor. The
// methods address elements by index through at(), which reports both a failed snapshot and an
// index past the end, so callers needn't check those separately. Devices that arrive later don't
// appear in it.
class SystemList final : public DeviceList::Impl {
  public:
    SystemList(const DeviceGuid& interfaceClass, std::u16string_view enumerator, bool presentOnly) {
        const GUID guid = toGuid(interfaceClass);
        const std::u16string name(enumerator);
        // An empty enumerator is passed as null, which means no restriction. Without DIGCF_PRESENT
        // the set also holds devices that are installed but not connected at the moment.
        set_ = makeSet(::SetupDiGetClassDevsW(&guid, name.empty() ? nullptr : wide(name), nullptr,
                                              DIGCF_DEVICEINTERFACE | (presentOnly ? DIGCF_PRESENT : 0)));
        if (!set_) error_ = lastError();
    }

    std::uint32_t error() const noexcept override { return error_; }

    // Only tests whether the index exists. Counting up from 0 until this returns
    // ERROR_NO_MORE_ITEMS visits the whole set.
    std::uint32_t element(std::uint32_t index) const override {
        SP_DEVINFO_DATA data{};
        return at(index, data);
    }

    std::uint32_t instanceId(std::uint32_t index, std::u16string& id) const override {
        SP_DEVINFO_DATA data{};
        if (const std::uint32_t e = at(index, data)) return e;
        wchar_t buffer[260]{};
        DWORD required = 0;
        if (!::SetupDiGetDeviceInstanceIdW(set(), &data, buffer, 260, &required)) return lastError();
        id = fromWide(buffer);
        return 0;
    }

    std::uint32_t hardwareIds(std::uint32_t index, std::vector<std::u16string>& ids) const override {
        SP_DEVINFO_DATA data{};
        if (const std::uint32_t e = at(index, data)) return e;
        char16_t buffer[1024]{};
        DWORD type = 0;
        DWORD required = 0;
        // The call may fill 2044 of the 2048 bytes, so the last two of the 1024 units stay zero
        // and terminate the list even if the stored value lacks its own terminators. A longer
        // value is reported as an error, not cut.
        if (!::SetupDiGetDeviceRegistryPropertyW(set(), &data, SPDRP_HARDWAREID, &type,
                                                 reinterpret_cast<BYTE*>(buffer), sizeof buffer - 4,
                                                 &required))
            return lastError();
        ids = splitMultiString(buffer, 1024);
        return 0;
    }

    // Asks the Configuration Manager for the node's ID and drops the text; only success or failure
    // counts. The set's detail supplies the machine handle the query needs, which is null for the
    // local machine.
    std::uint32_t confirmNode(std::uint32_t index) const override {
        SP_DEVINFO_DATA data{};
        if (const std::uint32_t e = at(index, data)) return e;
        SP_DEVINFO_LIST_DETAIL_DATA_W detail{};
        detail.cbSize = sizeof detail;
        if (!::SetupDiGetDeviceInfoListDetailW(set(), &detail)) return lastError();
        wchar_t id[200]{};
        const CONFIGRET cr = ::CM_Get_Device_ID_ExW(data.DevInst, id, 200, 0, detail.RemoteMachineHandle);
        // Configuration Manager codes are a numbering of their own, so they are mapped to the
        // Win32 codes the other methods return. ERROR_GEN_FAILURE stands in for codes that have no
        // counterpart.
        return cr == CR_SUCCESS ? 0 : static_cast<std::uint32_t>(::CM_MapCrToWin32Err(cr, ERROR_GEN_FAILURE));
    }

    DeviceChange removeNode(std::uint32_t index) const override {
        SP_DEVINFO_DATA data{};
        if (const std::uint32_t e = at(index, data)) return {e, false};
        return removeInAllProfiles(set(), &data);
    }

    // The caller chooses the buffer size, and a list that doesn't fit comes back as an error
    // instead of being retried with more room.
    DeviceList::Children children(std::uint32_t index, std::size_t bufferBytes) const override {
        DeviceList::Children c;
        SP_DEVINFO_DATA data{};
        if ((c.error = at(index, data)) != 0) return c;
        // Four zero bytes beyond what the API is told about keep the list terminated. With
        // bufferBytes 100 the vector has 104 bytes, the call may write 100, and the split looks at
        // 52 units.
        std::vector<std::uint8_t> buffer(bufferBytes + 2 * sizeof(char16_t), 0);
        DEVPROPTYPE type = 0;
        DWORD required = 0;
        if (!::SetupDiGetDevicePropertyW(set(), &data, &kDeviceChildrenKey, &type, buffer.data(),
                                         static_cast<DWORD>(bufferBytes), &required, 0)) {
            c.error = lastError();
            return c;
        }
        c.propertyType = type;
        // Another property type is no error: the caller sees it in propertyType, with entries left
        // as they were.
        if (type == DEVPROP_TYPE_STRING_LIST)
            c.entries = splitMultiString(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size() / 2);
        return c;
    }

  private:
    HDEVINFO set() const { return static_cast<HDEVINFO>(set_.get()); }

    // Fills data for one element, or returns why it can't. cbSize must be set before the call. The
    // data refers to this set and must be used together with it.
    std::uint32_t at(std::uint32_t index, SP_DEVINFO_DATA& data) const {
        if (!set_) return error_;
        data.cbSize = sizeof data;
        return ::SetupDiEnumDeviceInfo(set(), index, &data) ? 0 : lastError();
    }

    InfoSet set_;
    std::uint32_t error_ = 0;
};

}  // namespace

std::unique_ptr<NewDeviceNode::Impl> newDeviceNode(const DeviceGuid& classGuid) {
    return std::make_unique<SystemNewNode>(classGuid);
}

std::unique_ptr<DeviceList::Impl> deviceList(const DeviceGuid& interfaceClass, std::u16string_view enumerator,
                                             bool presentOnly) {
    return std::make_unique<SystemList>(interfaceClass, enumerator, presentOnly);
}

// ---------------------------------------------------------------------------------------------
// Interfaces and notifications

InterfaceList presentInterfaces(const DeviceGuid& interfaceClass) {
    // Asks for the length first, then for the list. The size is in characters and includes the
    // terminators, so the buffer holds the raw NUL-separated list, unsplit.
    InterfaceList list;
    GUID guid = toGuid(interfaceClass);
    ULONG size = 0;
    list.result =
        ::CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (list.result != CR_SUCCESS) return list;
    list.buffer.assign(size, u'\0');
    if (size == 0) return list;
    list.result =
        ::CM_Get_Device_Interface_ListW(&guid, nullptr, reinterpret_cast<PZZWSTR>(list.buffer.data()), size,
                                        CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    // The list can grow between the two calls, and the second then fails for lack of room. The
    // buffer is emptied so that no half-filled list is taken for a result; the caller can tell
    // from result and ask again.
    if (list.result != CR_SUCCESS) list.buffer.clear();
    return list;
}

namespace {

// Ties one system registration to a callback and its context. The system keeps a raw pointer to
// this object, so it lives on the heap and is neither copied nor moved; only the unique_ptr to it
// changes hands.
class SystemRegistration final : public DeviceNotification::Impl {
  public:
    SystemRegistration(DeviceNotifyCallback callback, void* context)
        : callback_(callback), context_(context) {}

    // CM_Unregister_Notification waits for a callback under way.
    ~SystemRegistration() override {
        // Because of that wait, the object must not be destroyed from inside its own callback,
        // which would wait for itself. Once this returns, context_ is no longer used and may be
        // freed.
        if (handle_ != nullptr) ::CM_Unregister_Notification(handle_);
    }

    std::uint32_t registerFor(CM_NOTIFY_FILTER& filter) {
        return ::CM_Register_Notification(&filter, this, &SystemRegistration::trampoline, &handle_);
    }

  private:
    // Runs on a system thread, so the callback has to do its own locking. Its return value goes
    // back to the system unchanged.
    static DWORD CALLBACK trampoline(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA data, DWORD) {
        auto* self = static_cast<SystemRegistration*>(context);
        std::u16string_view link;
        // Only interface events carry a symbolic link; for handle events the union holds other
        // data, and link stays empty. The view points into the system's event data, so a callback
        // that wants to keep the text must copy it.
        if (data != nullptr && data->FilterType == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
            link = reinterpret_cast<const char16_t*>(data->u.DeviceInterface.SymbolicLink);
        return self->callback_(self->context_, static_cast<DeviceNotifyAction>(action), link);
    }

    DeviceNotifyCallback callback_;
    void* context_;
    HCMNOTIFICATION handle_ = nullptr;
};

std::uint32_t registerWith(CM_NOTIFY_FILTER& filter, DeviceNotifyCallback callback, void* context,
                           DeviceNotification& out) {
    // Refused here, since the trampoline calls the pointer without a test.
    if (callback == nullptr) return CR_INVALID_DATA;
    auto registration = std::make_unique<SystemRegistration>(callback, context);
    const std::uint32_t result = registration->registerFor(filter);
    // out changes only on success, so an earlier registration in it survives a failed attempt.
    // Events can arrive as soon as registerFor() has registered, even before out is assigned, so
    // the callback must not rely on out.
    if (result == CR_SUCCESS) out = DeviceNotification(std::move(registration));
    return result;
}

}  // namespace

std::uint32_t registerInterfaceNotification(const DeviceGuid& interfaceClass, DeviceNotifyCallback callback,
                                            void* context, DeviceNotification& out) {
    CM_NOTIFY_FILTER filter{};
    // 16 bytes of leading fields plus a union of 400 bytes, sized by its 200-character instance
    // ID. A header with another layout stops the build here instead of failing at registration.
    static_assert(sizeof filter == 416, "the filter's size as the system checks it");
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = toGuid(interfaceClass);
    return registerWith(filter, callback, context, out);
}

std::uint32_t registerHandleNotification(ChannelHandle handle, DeviceNotifyCallback callback, void* context,
                                         DeviceNotification& out) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    // Watches the device behind an open channel, so the handle must be open when this is called.
    filter.u.DeviceHandle.hTarget = reinterpret_cast<HANDLE>(handle);
    return registerWith(filter, callback, context, out);
}

// ---------------------------------------------------------------------------------------------
// The channel

ChannelHandle openChannel(std::u16string_view controlPath, std::uint32_t& error) {
    const std::u16string path(controlPath);
    // The share mode of 0 asks for sole use of the device. FILE_FLAG_OVERLAPPED is what Transfer
    // relies on: reads and writes can be under way together on one handle, each with its own
    // OVERLAPPED.
    const HANDLE h = ::CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = lastError();
        return kNoChannel;
    }
    error = 0;
    return reinterpret_cast<ChannelHandle>(h);
}

void cancelChannelIo(ChannelHandle handle) noexcept {
    ::CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

void closeChannel(ChannelHandle handle) noexcept {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Kept out of the header so that it needs no Windows types. The system writes into overlapped
// while a transfer runs, so its address must stay fixed until then; the heap allocation sees to
// that.
struct Transfer::Overlapped {
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    HANDLE handle = nullptr;
};

// A failure to create the event isn't reported here; issue() finds the null event and returns
// kGenFailure.
Transfer::Transfer() : o(std::make_unique<Overlapped>()) {
    // Manual reset, not signalled: reset before each transfer, set by its completion.
    o->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Transfer::~Transfer() {
    if (o->event != nullptr) ::CloseHandle(o->event);
}

// Starts one transfer, for complete() to collect. Until complete() returns, bytes must stay valid
// and this object must not be issued again or destroyed, because the system still uses the buffer
// and the OVERLAPPED.
std::uint32_t Transfer::issue(ChannelHandle handle, bool write, void* bytes, std::uint32_t count) {
    if (o->event == nullptr) return device_error::kGenFailure;
    ::ResetEvent(o->event);
    o->overlapped = OVERLAPPED{};
    o->overlapped.hEvent = o->event;
    o->handle = reinterpret_cast<HANDLE>(handle);
    issued = false;
    const BOOL ok = write ? ::WriteFile(o->handle, bytes, count, nullptr, &o->overlapped)
                          : ::ReadFile(o->handle, bytes, count, nullptr, &o->overlapped);
    // A transfer that finishes at once also sets the event and fills the OVERLAPPED, so it is
    // reported as pending too and callers have one path. On a real error issued stays false, and
    // complete() has nothing to wait for.
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return lastError();
    issued = true;
    return device_error::kIoPending;
}

ChannelTransfer::Completion Transfer::complete() {
    if (!issued) return {device_error::kIoIncomplete, 0};
    // Cleared before the wait, so each issue() is collected once; a second complete() returns
    // kIoIncomplete instead of giving the old result again. The wait has no time limit:
    // cancelChannelIo() from another thread ends it early, with the cancellation as the error.
    issued = false;
    ::WaitForSingleObject(o->event, INFINITE);
    DWORD transferred = 0;
    if (!::GetOverlappedResult(o->handle, &o->overlapped, &transferred, TRUE))
        return {lastError(), static_cast<std::uint32_t>(transferred)};
    return {0, static_cast<std::uint32_t>(transferred)};
}

// ---------------------------------------------------------------------------------------------
// Endpoints

namespace {

template <class T>
struct Releaser {
    // unique_ptr doesn't call its deleter on null, so p needs no test. A ComRef gives back exactly
    // the one reference it was handed.
    void operator()(T* p) const noexcept { p->Release(); }
};
template <class T>
using ComRef = std::unique_ptr<T, Releaser<T>>;

// The system's notification client in front of ours.
class NotificationAdapter final : public IMMNotificationClient {
  public:
    explicit NotificationAdapter(IEndpointNotificationClient& client) : client_(client) {}

    // COM's rule: a returned pointer carries its own reference, and on refusal the out pointer is
    // set to null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualGUID(iid, kIidUnknown) || IsEqualGUID(iid, kIidMMNotificationClient)) {
            AddRef();
            *out = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long n = --count_;
        // The count is atomic because the system may release from its own threads; only the call
        // that brings it to 0 deletes.
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        return client_.onDeviceStateChanged(view(id), state);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return client_.onDeviceAdded(view(id)); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        return client_.onDeviceRemoved(view(id));
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        return client_.onDefaultDeviceChanged(static_cast<EndpointFlow>(flow),
                                              static_cast<std::uint32_t>(role), view(id));
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY) override {
        return client_.onPropertyValueChanged(view(id));
    }

  private:
    // A null id becomes an empty view; the system sends one when no default device is left. The
    // text belongs to the system and is good only during the call.
    static std::u16string_view view(LPCWSTR id) {
        return id == nullptr ? std::u16string_view()
                             : std::u16string_view(reinterpret_cast<const char16_t*>(id));
    }

    // Not owned: the client must outlive its registration, since events are passed to it directly.
    IEndpointNotificationClient& client_;
    // Starts at 1 for the creator's reference, which SystemEndpoints gives back with Release().
    std::atomic<long> count_{1};
};

// Keeps the endpoints found by the last enumerate(), with an optional writable property store for
// each. devices_ and stores_ have equal length and share the index. Methods that take an index
// return E_INVALIDARG when its slot is missing or empty.
class SystemEndpoints final : public EndpointEnumerator::Impl {
  public:
    SystemEndpoints() {
        IMMDeviceEnumerator* e = nullptr;
        // The calling thread must have initialized COM, or this fails. The failure is kept in
        // result_, and enumerate() and registerNotificationClient() return it.
        result_ = ::CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMMDeviceEnumerator,
                                     reinterpret_cast<void**>(&e));
        if (SUCCEEDED(result_)) enumerator_.reset(e);
    }

    ~SystemEndpoints() override {
        // Runs before the members are destroyed, so enumerator_ is still there to unregister with.
        // An adapter exists only if registration through enumerator_ succeeded, so the pointer
        // can't be null inside this loop.
        for (auto& [client, adapter] : adapters_) {
            enumerator_->UnregisterEndpointNotificationCallback(adapter);
            adapter->Release();
        }
    }

    std::int32_t result() const noexcept override { return result_; }

    // Starts afresh each time: old devices and open stores are released first, so earlier indexes
    // and openPropertyStore() calls no longer count, even if this call fails.
    std::int32_t enumerate(std::uint32_t stateMask, std::uint32_t& count) override {
        count = 0;
        devices_.clear();
        stores_.clear();
        if (!enumerator_) return result_;
        IMMDeviceCollection* c = nullptr;
        HRESULT hr = enumerator_->EnumAudioEndpoints(eAll, stateMask, &c);
        if (FAILED(hr)) return hr;
        ComRef<IMMDeviceCollection> collection(c);
        UINT n = 0;
        hr = collection->GetCount(&n);
        if (FAILED(hr)) return hr;
        for (UINT i = 0; i < n; ++i) {
            IMMDevice* d = nullptr;
            // An item that can't be fetched keeps its place as null. With three endpoints and the
            // second failing, count is still 3, indexes 0 and 2 work, and index 1 gives
            // E_INVALIDARG.
            devices_.emplace_back(SUCCEEDED(collection->Item(i, &d)) ? d : nullptr);
        }
        stores_.resize(devices_.size());
        count = n;
        return S_OK;
    }

    std::int32_t endpointId(std::uint32_t index, std::u16string& id) const override {
        if (index >= devices_.size() || !devices_[index]) return E_INVALIDARG;
        LPWSTR text = nullptr;
        const HRESULT hr = devices_[index]->GetId(&text);
        if (FAILED(hr)) return hr;
        id = fromWide(text);
        ::CoTaskMemFree(text);
        return S_OK;
    }

    // Must succeed before setDeviceDescription() can be used on the same index. If it fails, a
    // store opened earlier stays in place.
    std::int32_t openPropertyStore(std::uint32_t index) override {
        if (index >= devices_.size() || !devices_[index]) return E_INVALIDARG;
        IPropertyStore* store = nullptr;
        const HRESULT hr = devices_[index]->OpenPropertyStore(STGM_WRITE, &store);
        if (SUCCEEDED(hr)) stores_[index].reset(store);
        return hr;
    }

    std::int32_t setDeviceDescription(std::uint32_t index, std::u16string_view text) override {
        if (index >= stores_.size() || !stores_[index]) return E_INVALIDARG;
        // A VT_LPWSTR value whose text the value owns (what InitPropVariantFromString makes).
        PROPVARIANT value;
        PropVariantInit(&value);
        const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
        // PropVariantClear frees the text with CoTaskMemFree, so it must come from the matching
        // allocator. The size has room for the NUL: "Mic" takes (3 + 1) * 2 = 8 bytes.
        auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
        copy[text.size()] = L'\0';
        value.vt = VT_LPWSTR;
        value.pwszVal = copy;
        const HRESULT hr = stores_[index]->SetValue(kDeviceDescKey, value);
        ::PropVariantClear(&value);
        return hr;
    }

    // Opens a store of its own for reading, so it needs no openPropertyStore() first. A missing
    // value or one that isn't a string gives success with empty text; on failure text is left
    // alone.
    std::int32_t deviceDescription(std::uint32_t index, std::u16string& text) const override {
        if (index >= devices_.size() || !devices_[index]) return E_INVALIDARG;
        IPropertyStore* s = nullptr;
        HRESULT hr = devices_[index]->OpenPropertyStore(STGM_READ, &s);
        if (FAILED(hr)) return hr;
        ComRef<IPropertyStore> store(s);
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = store->GetValue(kDeviceDescKey, &value);
        if (SUCCEEDED(hr))
            text = value.vt == VT_LPWSTR && value.pwszVal != nullptr ? fromWide(value.pwszVal)
                                                                     : std::u16string();
        ::PropVariantClear(&value);
        return hr;
    }

    std::int32_t registerNotificationClient(IEndpointNotificationClient& client) override {
        if (!enumerator_) return result_;
        auto* adapter = new NotificationAdapter(client);
        const HRESULT hr = enumerator_->RegisterEndpointNotificationCallback(adapter);
        if (FAILED(hr)) {
            // The system has not taken the adapter, so this gives back the creator's reference.
            adapter->Release();
            return hr;
        }
        adapters_.emplace(&client, adapter);
        return S_OK;
    }

    // The client's address is the key, so it must be the same object that was registered. Our
    // reference is dropped and the entry removed whatever the system answers; hr only reports that
    // answer.
    std::int32_t unregisterNotificationClient(IEndpointNotificationClient& client) override {
        auto it = adapters_.find(&client);
        if (!enumerator_ || it == adapters_.end()) return E_INVALIDARG;
        const HRESULT hr = enumerator_->UnregisterEndpointNotificationCallback(it->second);
        it->second->Release();
        adapters_.erase(it);
        return hr;
    }

  private:
    HRESULT result_ = E_FAIL;
    // Declared before the devices and stores, so it is destroyed after them.
    ComRef<IMMDeviceEnumerator> enumerator_;
    std::vector<ComRef<IMMDevice>> devices_;
    std::vector<ComRef<IPropertyStore>> stores_;
    std::map<IEndpointNotificationClient*, NotificationAdapter*> adapters_;
};

}  // namespace

std::unique_ptr<EndpointEnumerator::Impl> endpointEnumerator() {
    return std::make_unique<SystemEndpoints>();
}

// With no file queue given and scan-only off, SetupAPI takes a restart as needed and asks the
// user, who may decline.
void showRestartPrompt() {
    ::SetupPromptReboot(nullptr, nullptr, FALSE);
}

}  // namespace platform::system_devices
