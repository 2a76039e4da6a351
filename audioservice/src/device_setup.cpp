/*
 * Installs the driver package, creates device nodes for it, and removes them together with their
 * registry keys and storage folders. InstallVirtualDriver, AddVirtualDevice and
 * RemoveVirtualDevice run these steps and turn the outcome into a setup_exit code, with Finish
 * choosing between done and restart needed. A failed device step is fatal to the operation,
 * whereas a registry or folder failure after it is only printed to setup.err. The device's
 * instance id, with its backslashes replaced, names both the key and the folder, which ties the
 * three together.
 */
#include "audioservice/device_setup.h"

#include <algorithm>
#include <iostream>
#include <system_error>
#include <vector>

#include "audioservice/instance_watcher.h"
#include "audioservice/registry.h"
#include "audioservice/text.h"
#include "platform/devices.h"
#include "platform/utf8_path.h"

namespace audioservice {
namespace {

namespace fs = std::filesystem;
namespace err = platform::device_error;

constexpr std::size_t kMaxPath = 260;
constexpr std::u16string_view kProduct = u"VELDOR.NX.drv";
constexpr std::u16string_view kInstances = u"instances";
constexpr std::uint32_t kKeyRights = platform::registry_access::kRead | platform::registry_access::kSetValue |
                                     platform::registry_access::kCreateSubKey;

// "text code system-message", the form of every failure record of the operations.
std::string Failure(std::string_view text, std::uint32_t code) {
    // The text brings its own separator: "DIF_REMOVE failed: " with code 5 gives "DIF_REMOVE
    // failed: 5 " followed by the system's message.
    return std::string(text) + HexCode(code) + " " + FormatWindowsError(code);
}

std::optional<std::u16string> PackagePath(const DeviceSetup& setup, std::u16string_view packageFile) {
    const std::u16string path = ToWide(platform::utf8FromPath(setup.packageFolder / fs::path(packageFile)));
    // The limit counts the terminating null, so a path of 259 code units passes and one of 260
    // gives nullopt.
    if (path.size() >= kMaxPath) return std::nullopt;
    return path;
}

void Print(std::ostream* stream, const std::string& text) {
    if (stream) *stream << text << std::flush;
}

// The prompt is shown only if the setup asks for it; the exit code tells the caller of the restart
// either way.
int Finish(const DeviceSetup& setup, bool restart) {
    if (!restart) return setup_exit::kDone;
    if (setup.restartPrompt) platform::showRestartPrompt();
    return setup_exit::kRestartNeeded;
}

// SOFTWARE\QUIRAL, the product and `instances`, each opened or created in turn.
CRegistry OpenInstancesKey(const ConfigurationLocation& location) {
    auto company = platform::RegistryKey::root(location.hive).create(location.companyKey, kKeyRights);
    if (!company) throw RegistryError("Cannot open from registry.", company.error);
    auto product = company.value.create(kProduct, kKeyRights);
    if (!product) throw RegistryError("Cannot open from registry.", product.error);
    auto instances = product.value.create(kInstances, kKeyRights);
    if (!instances) throw RegistryError("Cannot open from registry.", instances.error);
    return CRegistry(std::move(instances.value));
}

void DeleteInstanceKey(const CRegistry& instances, std::u16string_view name) {
    if (const std::uint32_t error = instances.Key().deleteKey(name); error != 0)
        throw RegistryError("Cannot delete key from the registry", error);
}

// Folds the ASCII letters only; any other character has to match exactly.
char16_t FoldCase(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
    // The form of std::equal with both ends gives false for different lengths, so a prefix of an
    // id does not match it.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

// ROOT\MEDIA\0000 becomes ROOT#MEDIA#0000. A backslash separates levels in a registry path and in
// a Windows file path, so the id could not serve as a single name with it. RemoveVirtualDevice
// turns the typed id back the other way.
std::u16string InstanceIdOf(std::u16string deviceInstanceId) {
    std::replace(deviceInstanceId.begin(), deviceInstanceId.end(), u'\\', u'#');
    return deviceInstanceId;
}

// An instance id names a key and a folder: a separator or a parent step in it would reach past them.
bool SafeInstanceId(std::u16string_view id) {
    return id.find(u'/') == std::u16string_view::npos && id.find(u"..") == std::u16string_view::npos;
}

// Without an instanceId the keys of all instances are deleted, and the first failure ends the
// loop. Errors are printed and not returned, because the device node is already gone by then and
// the folders are still to be removed.
void RemoveInstanceKeys(const DeviceSetup& setup, const std::optional<std::u16string>& instanceId,
                        const std::string& argument) {
    try {
        const CRegistry instances = OpenInstancesKey(setup.location);
        if (instanceId) {
            DeleteInstanceKey(instances, *instanceId);
            return;
        }
        for (const auto& name : instances.EnumSubKeys())
            DeleteInstanceKey(instances, name);
    } catch (const RegistryError& e) {
        Print(setup.err, "Failed to delete registry key for " + argument + ": " + e.what() + "\n");
    }
}

void RemoveInstanceFolders(const DeviceSetup& setup, const std::optional<std::u16string>& instanceId,
                           const std::string& argument) {
    const fs::path& root = setup.location.storageRoot;
    std::error_code error;
    if (instanceId) {
        const fs::path folder = root / fs::path(*instanceId);
        // An instance without a folder has nothing to delete, which is no failure.
        if (!fs::exists(folder, error)) return;
        if (fs::remove_all(folder, error); error)
            Print(setup.err, "Failed to delete storing path for " + argument + ": " + error.message() + "\n");
        return;
    }
    // The folders are collected before the first one is deleted, because a directory_iterator does
    // not specify what it sees of entries removed while it walks. Plain files directly in the root
    // are left alone, and a folder that cannot be deleted does not stop the next one.
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_directory(error)) folders.push_back(it->path());
    for (const auto& folder : folders)
        if (fs::remove_all(folder, error); error)
            Print(setup.err, "Failed to delete storing path for " + platform::utf8FromPath(folder) + ": " +
                                 error.message() + "\n");
}

}  // namespace

DeviceSetup ProgramDeviceSetup(bool restartPrompt) {
    DeviceSetup setup;
    setup.out = &std::cout;
    setup.err = &std::cerr;
    std::error_code error;
    // The package files are looked for in the current folder, so the program has to be started
    // where the inf file lies.
    setup.packageFolder = fs::current_path(error);
    setup.location = ServiceConfigurationLocation();
    setup.restartPrompt = restartPrompt;
    return setup;
}

bool InstallDriver(const DeviceSetup& setup, bool& restart) {
    restart = false;
    const auto path = PackagePath(setup, kDriverPackageFile);
    if (!path) return false;
    const std::string shown = ToUtf8(*path);
    const platform::DeviceChange installed = platform::installDriverPackage(*path);
    // This code is the answer to a package that is no better than the installed one. It counts as
    // success and returns before the device update, with restart still false.
    if (installed.error == err::kNoMoreItems) {
        setup.log(logcore::kInfo, "The installed driver is already same or newer");
        return true;
    }
    if (installed.error != 0) {
        setup.log(logcore::kError,
                  Failure("Install driver for inf file '" + shown + "' failed: ", installed.error));
        return false;
    }
    const platform::DeviceChange updated = platform::updateDevicesOfHardwareId(kDriverHardwareId, *path);
    // The two excepted codes mean that no device needed the driver or that none exists yet, which
    // is normal when the package is installed before the first device is added.
    if (updated.error != 0 && updated.error != err::kNoMoreItems && updated.error != err::kNoSuchDevinst) {
        setup.log(logcore::kError,
                  Failure("Failed to update devices for new driver with inf file '" + shown + "' failed: ",
                          updated.error));
        return false;
    }
    // Either step alone can ask for the restart.
    restart = installed.restartNeeded || updated.restartNeeded;
    return true;
}

// Builds a device node in stages: the class comes from the inf file, then follow the element, its
// hardware id, the registration, the driver and at last the instance id. Returns the id with its
// backslashes, or an empty string on failure, in which case restart stays false.
std::u16string CreateRootDevice(const DeviceSetup& setup, std::u16string_view packageFile,
                                std::u16string_view hardwareId, bool& restart) {
    restart = false;
    const auto path = PackagePath(setup, packageFile);
    if (!path) {
        setup.log(logcore::kError, "Inf full path is too long");
        return {};
    }
    const platform::InfClass cls = platform::readInfClass(*path);
    if (cls.error != 0) {
        setup.log(logcore::kError, Failure("SetupDiGetINFClass failed: ", cls.error));
        return {};
    }
    platform::NewDeviceNode node(cls.classGuid);
    if (node.error() != 0) {
        setup.log(logcore::kError, Failure("SetupDiCreateDeviceInfoList failed: ", node.error()));
        return {};
    }
    if (const std::uint32_t error = node.createElement(cls.className); error != 0) {
        setup.log(logcore::kError, Failure("SetupDiCreateDeviceInfo failed: ", error));
        return {};
    }
    // Set before the registration and the driver installation, since Windows picks a driver for a
    // node by its hardware id.
    if (const std::uint32_t error = node.setHardwareIds({std::u16string(hardwareId)}); error != 0) {
        setup.log(logcore::kError, Failure("SetupDiSetDeviceRegistryProperty failed: ", error));
        return {};
    }
    if (const std::uint32_t error = node.registerNode(); error != 0) {
        setup.log(logcore::kError, Failure("SetupDiCallClassInstaller failed: ", error));
        return {};
    }
    // From here on a failure removes the registered node: left in place, a later driver update
    // would bring it to life as a device without an instance key.
    const platform::DeviceChange installed = node.installDriver();
    std::u16string id;
    if (installed.error != 0)
        setup.log(logcore::kError, Failure("DiInstallDevice failed: ", installed.error));
    else if (const std::uint32_t error = node.instanceId(id); error != 0) {
        setup.log(logcore::kError, Failure("SetupDiGetDeviceInstanceId failed: ", error));
        id.clear();
    }
    // An empty id stands for both failures above, so the registered node is removed in one place.
    if (id.empty()) {
        node.removeNode();
        return {};
    }
    restart = installed.restartNeeded;
    return id;
}

// With an id it removes the first matching device and stops; without one it removes each device of
// the class. An error ends the pass at once, and devices removed before it stay removed.
bool RemoveRootDevices(const DeviceSetup& setup, const std::optional<std::u16string>& deviceInstanceId,
                       bool& restart, std::u16string* matched) {
    restart = false;
    const std::string shownId = deviceInstanceId ? ToUtf8(*deviceInstanceId) : std::string();
    // Runs whenever the end of the list is reached. For a given id that means no match and so a
    // failure; without an id it is the normal end of the pass, also after devices were removed.
    auto notFound = [&] {
        if (deviceInstanceId) {
            setup.log(logcore::kError, "Did not find the Device " + shownId + " to remove");
            return false;
        }
        setup.log(logcore::kVerb, "No device to remove");
        return true;
    };
    const platform::DeviceList devices(platform::kVirtualAudioInterfaceClass, u"", true);
    if (devices.error() != 0) return notFound();
    // The index moves on after a removal too, so the loop relies on the list keeping its positions
    // while nodes are removed.
    for (std::uint32_t index = 0;; ++index) {
        if (const std::uint32_t error = devices.element(index); error == err::kNoMoreItems)
            return notFound();
        else if (error != 0) {
            setup.log(logcore::kError, Failure("SetupDiEnumDeviceInfo failed: ", error));
            return false;
        }
        std::u16string id;
        if (const std::uint32_t error = devices.instanceId(index, id); error != 0) {
            setup.log(logcore::kError, Failure("SetupDiGetDeviceInstanceId failed: ", error));
            return false;
        }
        // Case is ignored because the id may have been typed by hand, while the list has the
        // system's spelling.
        if (deviceInstanceId && !SameIgnoringCase(id, *deviceInstanceId)) continue;
        setup.log(logcore::kVerb, "Removing device " + ToUtf8(id));
        if (const std::uint32_t error = devices.confirmNode(index); error != 0) {
            setup.log(logcore::kError, Failure("SetupDiGetDeviceInfoListDetail failed: ", error));
            return false;
        }
        const platform::DeviceChange removed = devices.removeNode(index);
        if (removed.error != 0) {
            setup.log(logcore::kError, Failure("DIF_REMOVE failed: ", removed.error));
            return false;
        }
        // Collected over the whole pass: one device that needs a restart is enough.
        restart = restart || removed.restartNeeded;
        if (deviceInstanceId) {
            // Hands back the spelling of the list, from which the caller derives the names of the
            // key and the folder.
            if (matched) *matched = id;
            return true;
        }
    }
}

int InstallVirtualDriver(const DeviceSetup& setup) {
    bool restart = false;
    if (!InstallDriver(setup, restart)) return setup_exit::kFailed;
    return Finish(setup, restart);
}

int AddVirtualDevice(const DeviceSetup& setup) {
    bool restart = false;
    const std::u16string deviceId = CreateRootDevice(setup, kDriverPackageFile, kDriverHardwareId, restart);
    if (deviceId.empty()) return setup_exit::kFailed;
    const std::u16string instanceId = InstanceIdOf(deviceId);
    // Printed before the key is created, so that the caller learns the id of the new device even
    // if the registry fails. Such a failure leaves the exit code as it is, because the device
    // exists by then.
    Print(setup.out, ToUtf8(instanceId) + "\n");
    try {
        const CRegistry instances = OpenInstancesKey(setup.location);
        if (auto key = instances.Key().create(instanceId, kKeyRights); !key)
            throw RegistryError("Cannot open from registry.", key.error);
    } catch (const RegistryError& e) {
        Print(setup.err, "Failed to create registry key for " + ToUtf8(instanceId) + ": " + e.what() + "\n");
    }
    return Finish(setup, restart);
}

int RemoveVirtualDevice(const DeviceSetup& setup, std::u16string_view argument) {
    const std::string shown = ToUtf8(argument);
    const bool all = argument == u"all";
    // Tested before any device is touched, so a refused argument changes nothing.
    if (!all && !SafeInstanceId(argument)) {
        setup.log(logcore::kError, "Invalid instance id " + shown);
        return setup_exit::kFailed;
    }
    std::optional<std::u16string> deviceId;
    if (!all) {
        deviceId.emplace(argument);
        // The device list uses backslashes: ROOT#MEDIA#0000 is looked up as ROOT\MEDIA\0000.
        std::replace(deviceId->begin(), deviceId->end(), u'#', u'\\');
    }
    bool restart = false;
    std::u16string matched;
    // The node goes first: if it cannot be removed, the key and the folder stay in place for the
    // device that still uses them.
    if (!RemoveRootDevices(setup, deviceId, restart, &matched)) return setup_exit::kFailed;
    // The key and the folder are the removed node's own: the typed text only found it.
    std::optional<std::u16string> instanceId;
    // Left empty for `all`, which both functions below take to mean every instance.
    if (!all) instanceId = InstanceIdOf(matched);
    RemoveInstanceKeys(setup, instanceId, shown);
    RemoveInstanceFolders(setup, instanceId, shown);
    return Finish(setup, restart);
}

}  // namespace audioservice
