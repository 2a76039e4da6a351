#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "audioservice/configuration.h"
#include "audioservice/device_log.h"

// The service program's maintenance operations on the virtual audio driver: installing its package
// ("-D"), creating one root-enumerated device node with its instance key ("-a"), and removing one
// node or all of them with their instance keys and storage folders ("-r"). Each run of the program
// performs at most one of them and ends with its exit code. [one thread at a time]

namespace audioservice {

// Exit codes of the three operations.
namespace setup_exit {
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kRestartNeeded = 2;  // done; the system needs a restart
}  // namespace setup_exit

inline constexpr std::u16string_view kDriverPackageFile = u"VirtualAudioVeldor.inf";
inline constexpr std::u16string_view kDriverHardwareId = u"Root\\VirtualAudioVeldor";

// What the operations write to and where they look.
struct DeviceSetup {
    DeviceLog log = StandardErrorDeviceLog();  // the console logger
    std::ostream* out = nullptr;               // standard output: only the id that "-a" prints
    std::ostream* err = nullptr;               // standard error: registry and folder failures
    std::filesystem::path packageFolder;       // where the package file lies: the current folder
    ConfigurationLocation location;            // the instance keys and the storage root
    bool restartPrompt = true;                 // cleared by "-b": a needed restart shows no prompt
};

// The program's own set-up: the console streams, the current folder, the service's keys.
DeviceSetup ProgramDeviceSetup(bool restartPrompt);

// Puts the package into the driver store and updates the present devices to it. `restart` says
// whether the system needs a restart.
bool InstallDriver(const DeviceSetup& setup, bool& restart);

// A new root-enumerated node with the hardware id and the store's driver: its device instance
// id, empty on failure. A node registered before a later step failed is removed again.
std::u16string CreateRootDevice(const DeviceSetup& setup, std::u16string_view packageFile,
                                std::u16string_view hardwareId, bool& restart);

// Removes the present node with this device instance id (compared without regard to case), or
// every present node. `matched`, when given, receives the removed node's own id (one node only).
bool RemoveRootDevices(const DeviceSetup& setup, const std::optional<std::u16string>& deviceInstanceId,
                       bool& restart, std::u16string* matched = nullptr);

// "-D", "-a" and "-r" with its argument: the exit code; a code of kRestartNeeded shows the
// system's restart prompt first unless setup.restartPrompt is off.
int InstallVirtualDriver(const DeviceSetup& setup);
int AddVirtualDevice(const DeviceSetup& setup);
int RemoveVirtualDevice(const DeviceSetup& setup, std::u16string_view argument);

}  // namespace audioservice
