#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audioservice/registry.h"
#include "platform/registry.h"

// The service's view of its configuration: the registry keys that the manager fills, below the
// product key "VELDOR.NX.drv" of SOFTWARE\QUIRAL in the machine hive,
//   parameters              SSLCertificate, SSLPrivate, AdminPassword (REG_SZ), shared by all instances
//   instances\<instance id> Name, AdminPassword (REG_SZ), HttpPort, HttpsPort (REG_DWORD)
// and the storage root, which holds one folder per instance named by its id.
namespace audioservice {

// The machine-wide application-data folder with `first` and `second` appended as path elements;
// the empty path when the system cannot give the folder. [any-thread]
std::filesystem::path GetStoragePath(std::u16string_view first, std::u16string_view second);

// Where a configuration lives. The service takes ServiceConfigurationLocation(); tests place one
// away from the machine's own keys.
struct ConfigurationLocation {
    platform::RegistryRoot hive = platform::RegistryRoot::kLocalMachine;
    std::u16string companyKey;          // below the hive; holds the product key
    std::filesystem::path storageRoot;  // the folder of the instances' folders
};

// The machine hive's SOFTWARE\QUIRAL and the storage root GetStoragePath("QUIRAL", "VELDOR.NX.drv").
ConfigurationLocation ServiceConfigurationLocation();

// Change bits of CConfigInstance::Reload, in any combination; 0 for no change.
namespace config_change {
inline constexpr std::uint32_t kPorts = 2;     // HttpPort or HttpsPort: the web server restarts
inline constexpr std::uint32_t kName = 4;      // Name: the name is applied
inline constexpr std::uint32_t kPassword = 8;  // AdminPassword: the administrator account is applied
}  // namespace config_change

class CConfigInstance;
class CSecretReader;

// The service's configuration, one per instance manager, which it outlives. It has no lock of its
// own: ReadParameters and ReloadParameters run on the instance manager's thread, GetInstanceConfig
// under the instance manager's lock. Not copyable or movable: its instances refer to it.
class CConfiguration {
  public:
    using InstanceMap = std::map<std::u16string, std::shared_ptr<CConfigInstance>>;

    // Creates the storage root (and its parent) when missing, and opens or creates the product key
    // with its `instances` and `parameters` keys, which stay open. Throws RegistryError "Cannot
    // open from registry." with the code, std::runtime_error "Failed to create save path
    // directory", or the file-system error of "exists" or "create_directory" with the path.
    explicit CConfiguration(const ConfigurationLocation& location = ServiceConfigurationLocation());
    CConfiguration(const CConfiguration&) = delete;
    CConfiguration& operator=(const CConfiguration&) = delete;

    // Reads the shared values once, writing each one that cannot be read back as REG_SZ of the
    // field's current text without a terminating zero (on the first read, the empty text). Throws
    // RegistryError "Cannot write String to registry." when such a write fails.
    void ReadParameters();

    // Reads the shared values again; one that cannot be read keeps its value and nothing is
    // written. True when any of them changed. Never throws RegistryError.
    bool ReloadParameters();

    // The configuration of the instance `instanceId`, its key created when missing and its values
    // read; an existing one of that id is returned as it is. Nothing when the key cannot be
    // created. Never throws RegistryError.
    std::shared_ptr<CConfigInstance> GetInstanceConfig(const std::u16string& instanceId);
    // Forgets the configuration of `instanceId` (its key stays); a running instance keeps its own
    // reference.
    void EraseInstanceConfig(const std::u16string& instanceId) { instances_.erase(instanceId); }

    const std::filesystem::path& StorageRoot() const noexcept { return storageRoot_; }
    // The shared values are copies: the service's run reloads them while instance threads read.
    std::u16string SSLCertificate() const { return Shared(sslCertificate_); }
    std::u16string SSLPrivate() const { return Shared(sslPrivate_); }
    // The shared administrator password, in the stored-secret form as read.
    std::u16string AdminPassword() const { return Shared(adminPassword_); }
    const InstanceMap& Instances() const noexcept { return instances_; }
    const std::u16string& Product() const noexcept { return product_; }
    const CRegistry& ParametersKey() const noexcept { return parametersKey_; }
    const CRegistry& InstancesKey() const noexcept { return instancesKey_; }

  private:
    // SSLCertificate, SSLPrivate, AdminPassword: the order of reading.
    std::array<std::u16string*, 3> SharedFields() noexcept;
    std::u16string Shared(const std::u16string& field) const {
        std::lock_guard lock(sharedLock_);
        return field;
    }

    std::filesystem::path storageRoot_;
    mutable std::mutex sharedLock_;  // the three shared values
    std::u16string sslCertificate_;
    std::u16string sslPrivate_;
    std::u16string adminPassword_;
    InstanceMap instances_;
    std::u16string product_;
    CRegistry parametersKey_;
    CRegistry instancesKey_;
};

// One instance's values, held by shared pointer: the configuration's map keeps one reference,
// the running instance another. Reloaded only by the instance's registry-watch thread.
class CConfigInstance {
  public:
    // Reads the values once (Reload). `configuration` must outlive the object.
    CConfigInstance(CConfiguration& configuration, std::u16string instanceId);
    CConfigInstance(const CConfigInstance&) = delete;
    CConfigInstance& operator=(const CConfigInstance&) = delete;

    // Reads the instance's values again and returns the change bits (config_change). A value
    // that cannot be read, and every value after it, is cleared (empty text, port 0), so it counts
    // as changed when it held something; a missing AdminPassword is skipped, a missing HttpsPort
    // leaves it 0. The instance key is opened read-only on the first call that can. Never throws
    // RegistryError.
    std::uint32_t Reload();

    CConfiguration& Configuration() const noexcept { return configuration_; }
    const std::u16string& Name() const noexcept { return name_; }
    // The instance's own administrator password in the stored-secret form; empty means that the
    // shared one applies.
    const std::u16string& AdminPassword() const noexcept { return adminPassword_; }
    // The administrator password in clear: the instance's own, else the shared one, decoded by
    // `reader`. Empty when neither is set or the stored text does not decode (logged: WARN when it
    // is not in the stored-secret form, so an operator sees that no account is in force; ERROR
    // when it cannot be decoded). Never logs the password.
    std::u16string GetAdminPassword(const CSecretReader& reader) const;
    std::uint32_t HttpPort() const noexcept { return httpPort_; }    // 0 for none
    std::uint32_t HttpsPort() const noexcept { return httpsPort_; }  // 0 for none
    const std::u16string& InstanceId() const noexcept { return instanceId_; }
    // The instance key, open from the first Reload that could open it to the object's end.
    const CRegistry& Key() const noexcept { return key_; }

  private:
    void ReadValues();

    CConfiguration& configuration_;
    std::u16string name_;
    std::u16string adminPassword_;
    std::uint32_t httpPort_ = 0;
    std::uint32_t httpsPort_ = 0;
    std::u16string instanceId_;
    CRegistry key_;
};

}  // namespace audioservice
