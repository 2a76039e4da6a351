#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/secret_text_types.h"
#include "winregistry/error.h"
#include "winregistry/record.h"

namespace tolm {
class WebView;
}

// The manager's list of processing instances. It mirrors the subkeys of
// "SOFTWARE\QUIRAL\<product>.drv\instances" in the machine hive, one per instance, named by the
// instance id, and a watcher keeps it current. The service program creates and deletes those keys
// ("-a" adds an instance and prints its id, "-r <id>" removes one); the store writes their values.
//
// Threads: the page's functions run on the window thread; the watcher runs on a thread of its own
// and calls the update function there after each refresh (the function hands its work to the
// window thread). The list is under a reader-writer lock; adding and removing run the service
// program without holding it.
namespace devices {

// One instance: its key's values, and its id, which is the key's name and never a value.
struct Device {
    std::string UUID;                         // the instance id
    std::string Name;                         // unique among the instances
    crypto::PasswordEncrypted AdminPassword;  // empty: the shared password applies
    std::string Groups;                       // comma-separated group names
    std::uint32_t HttpPort = 0;               // the instance's server on 127.0.0.1; 0 for none

    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("UUID", "-", &Device::UUID),
                          winregistry::field("Name", "", &Device::Name),
                          winregistry::field("AdminPassword", "", &Device::AdminPassword),
                          winregistry::field("Groups", "", &Device::Groups),
                          winregistry::field("HttpPort", "", &Device::HttpPort)};
    }
    friend bool operator==(const Device&, const Device&) = default;
};

// The page form of Device: the password shows to the page only as the hidden marker or "".
struct WebDevice {
    std::string UUID;
    std::string Name;
    crypto::WebPasswordEncryptedHidden AdminPassword;
    std::string Groups;
    std::uint32_t HttpPort = 0;

    friend bool operator==(const WebDevice&, const WebDevice&) = default;
};

// Field by field; the password's stored-secret text passes unchanged (the marker too).
WebDevice toWeb(const Device& record);
Device fromWeb(const WebDevice& form);

// A value, or why there is none (then the value is as the operation says).
template <typename T>
struct Result {
    T value{};
    winregistry::Status error;
};

// The list as the rest of the manager uses it. Errors are the system's texts: "Device \"<name>\"
// not found", "Device \"<name>\" already exist", "Device at <n> not found", "Faile to add Device
// \"<name>\"", "Faile to remove Device \"<name>\"", "Device \"<name>\" added, restart needed", or
// the registry's own error of a failed save (access denied without administrator rights).
// Ids and names compare exactly, byte for byte.
class DeviceManager {
  public:
    virtual ~DeviceManager() = default;

    // Remembers the main window; the store never calls it. [window thread]
    virtual void SetWebView(tolm::WebView* webview) = 0;

    // [any-thread] under the read lock.
    virtual std::vector<Device> GetAllDevices() const = 0;
    virtual int GetDevicesCount() const = 0;
    virtual Result<Device> GetDeviceAt(int position) const = 0;
    virtual Result<Device> GetDevice(const std::string& id) const = 0;
    // -1 with the error for an id that is not in the list.
    virtual Result<int> GetDeviceDriverIdx(const std::string& id) const = 0;
    virtual std::vector<WebDevice> GetAllWebDevices() const = 0;

    // Runs the service program with "-a", writes the record's values into the new instance's key
    // and returns the record with its id. The list takes the instance at the watcher's next
    // refresh. When the program reports a needed restart, the values are still written (when it
    // printed the id) and the restart error is returned. [window thread] blocks until the program ends.
    virtual Result<Device> AddDevice(const Device& record) = 0;
    // Writes the record into the key of the instance with its UUID. On a failed save the record
    // is read again from the key (kept as it was when that fails too). [window thread]
    virtual Result<Device> UpdateDevice(const Device& record) = 0;
    // Runs the service program with "-r" and the id; the instance leaves the list when its key
    // goes. [window thread] blocks until the program ends.
    virtual winregistry::Status RemoveDevice(const std::string& id) = 0;
    // Stops the watcher, runs "-r" for every instance, starts the watcher again (with a page
    // refresh); the first failure is returned once all have run. [window thread]
    virtual winregistry::Status RemoveAllDevices() = 0;

    // Stops the watcher and waits for it; UnlockRegistry starts it again, with a page refresh on
    // its first pass. [window thread]
    virtual void LockRegistry() = 0;
    virtual void UnlockRegistry() = 0;

    // The page forms. AddWebDevice takes the password as it is (already a stored-secret text);
    // UpdateWebDevice keeps the stored password when the form holds the hidden marker. On failure
    // the form comes back as it came. [window thread]
    virtual Result<WebDevice> AddWebDevice(const WebDevice& form) = 0;
    virtual Result<WebDevice> UpdateWebDevice(const WebDevice& form) = 0;
};

// Keeps the watcher stopped for its own lifetime: LockRegistry now, UnlockRegistry on every way out.
class RegistryLockGuard {
  public:
    explicit RegistryLockGuard(DeviceManager& store) : store_(store) { store_.LockRegistry(); }
    ~RegistryLockGuard() { store_.UnlockRegistry(); }
    RegistryLockGuard(const RegistryLockGuard&) = delete;
    RegistryLockGuard& operator=(const RegistryLockGuard&) = delete;

  private:
    DeviceManager& store_;
};

// Called on the watcher's thread after each refresh; may be empty.
using UpdateCallback = std::function<void()>;

// The service program's file name on this system.
inline constexpr std::string_view serviceProgramStem = "VELDOR Virtual Audio Service";
std::string serviceProgramName();

// Where the service program is: `configured` when it is an absolute path, else that path (or, when
// empty, serviceProgramName()) beside the manager's own program, never below the working folder.
// A name ending ".exe" ends with this system's program suffix instead. Empty when the system
// cannot say where the manager's program is. [any-thread]
std::filesystem::path resolveServiceProgram(const std::string& configured);

// The store, for `product` (the product's registry key text), with the service program found by
// resolveServiceProgram(serviceProgram). Its watcher starts at once; the first pass fills the list
// without calling `updatecb` (unless it first had to wait for the key's creation). Destroying the
// store stops the watcher. [start-up thread]
std::unique_ptr<DeviceManager> NewDriverDeviceManager(const std::string& product, UpdateCallback updatecb,
                                                      const std::string& serviceProgram = {});

// "SOFTWARE\QUIRAL\<product>.drv\instances".
std::u16string instancesKeyPath(const std::string& product);

}  // namespace devices
