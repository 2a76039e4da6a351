/*
 * Opens the service's registry keys and storage folder and keeps the configured values in memory.
 * The CConfiguration constructor creates the folder first and then walks down from the company key
 * to `instances` and `parameters`, the two keys it keeps. Values shared by the instances are
 * guarded by sharedLock_, while the values of one instance live in a CConfigInstance, handed out
 * as one shared object per id. Reloading compares the new values with the old ones, so that a
 * caller learns whether anything changed.
 */
#include "audioservice/configuration.h"

#include <array>
#include <stdexcept>
#include <system_error>

#include "platform/known_folders.h"

namespace audioservice {
namespace {

namespace fs = std::filesystem;
namespace access = platform::registry_access;

constexpr std::u16string_view kCompany = u"QUIRAL";
constexpr std::u16string_view kProduct = u"VELDOR.NX.drv";

// The rights of every key the service opens or creates for its configuration.
constexpr std::uint32_t kKeyRights = access::kRead | access::kSetValue | access::kCreateSubKey;

CRegistry OpenOrCreate(const platform::RegistryKey& parent, std::u16string_view path) {
    auto made = parent.create(path, kKeyRights);
    if (!made) throw RegistryError("Cannot open from registry.", made.error);
    return CRegistry(std::move(made.value));
}

// File-system failures name their operation and path, in the same words on every standard library.
bool Exists(const fs::path& path) {
    std::error_code error;
    const bool found = fs::exists(path, error);
    if (error) throw fs::filesystem_error("exists", path, error);
    return found;
}

void MakeDirectory(const fs::path& path) {
    std::error_code error;
    const bool created = fs::create_directory(path, error);
    if (error) throw fs::filesystem_error("create_directory", path, error);
    // No error and yet nothing created means that the directory already existed, for instance
    // because another process made it after the Exists test; this counts as a failure too.
    if (!created) throw std::runtime_error("Failed to create save path directory");
}

void CreateStorageRoot(const fs::path& root) {
    if (Exists(root)) return;
    // Makes two levels at most, the root and its parent. A missing folder above those makes the
    // first create_directory fail.
    if (const fs::path parent = root.parent_path(); !Exists(parent)) MakeDirectory(parent);
    MakeDirectory(root);
}

// Whether `name` exists as REG_SZ; any answer but "missing" is an error.
bool HasString(const CRegistry& key, std::u16string_view name) {
    const auto found = key.Key().getValue(name, platform::registry_restrict::kSz);
    if (found.error == platform::registry_error::kFileNotFound) return false;
    if (!found) throw RegistryError("Cannot found string from registry", found.error);
    return true;
}

std::uint32_t ReadDword(const CRegistry& key, std::u16string_view name) {
    const auto read = key.Key().getDword(name);
    if (!read) throw RegistryError("Cannot read DWORD from registry.", read.error);
    return read.value;
}

// The shared values in the order of their fields (CConfiguration::SharedFields).
constexpr std::array<std::u16string_view, 3> kSharedValues = {u"SSLCertificate", u"SSLPrivate",
                                                              u"AdminPassword"};

}  // namespace

fs::path GetStoragePath(std::u16string_view first, std::u16string_view second) {
    const auto folder = platform::commonAppDataFolder();
    // The empty path stands for failure: the CConfiguration constructor throws on it, since an
    // empty path neither exists nor can be created.
    if (!folder) return {};
    return *folder / fs::path(std::u16string(first)) / fs::path(std::u16string(second));
}

ConfigurationLocation ServiceConfigurationLocation() {
    return {platform::RegistryRoot::kLocalMachine, u"SOFTWARE\\" + std::u16string(kCompany),
            GetStoragePath(kCompany, kProduct)};
}

CConfiguration::CConfiguration(const ConfigurationLocation& location)
    : storageRoot_(location.storageRoot), product_(kProduct) {
    CreateStorageRoot(storageRoot_);
    // Each key is opened below the one before it, and a failure at any level throws, so a
    // constructed object has both of its keys open.
    const CRegistry company = OpenOrCreate(platform::RegistryKey::root(location.hive), location.companyKey);
    const CRegistry product = OpenOrCreate(company.Key(), product_);
    instancesKey_ = OpenOrCreate(product.Key(), u"instances");
    parametersKey_ = OpenOrCreate(product.Key(), u"parameters");
}

// Entry i belongs to kSharedValues[i]; a new shared value needs the same position in both arrays.
std::array<std::u16string*, 3> CConfiguration::SharedFields() noexcept {
    return {&sslCertificate_, &sslPrivate_, &adminPassword_};
}

// A value that cannot be read is no error here: the field's present text is written to the
// registry in its place, and only a failed write throws.
void CConfiguration::ReadParameters() {
    const auto fields = SharedFields();
    for (std::size_t i = 0; i < kSharedValues.size(); ++i) {
        try {
            std::u16string text = parametersKey_.GetString(kSharedValues[i]);
            // Taken after the registry read, so that other users of the shared fields wait only
            // for the move and not for the registry.
            std::lock_guard lock(sharedLock_);
            *fields[i] = std::move(text);
        } catch (const RegistryError&) {
            // The manager finds every shared value in place, even before it has set one.
            const std::uint32_t error =
                parametersKey_.Key().setString(kSharedValues[i], Shared(*fields[i]), false);
            if (error != platform::registry_error::kSuccess)
                throw RegistryError("Cannot write String to registry.", error);
        }
    }
}

bool CConfiguration::ReloadParameters() {
    const auto fields = SharedFields();
    bool changed = false;
    for (std::size_t i = 0; i < kSharedValues.size(); ++i) {
        try {
            std::u16string text = parametersKey_.GetString(kSharedValues[i]);
            std::lock_guard lock(sharedLock_);
            // The comparison has to come before the move overwrites the old text. Once one value
            // has differed the later comparisons are skipped, but their fields are still updated.
            changed = changed || text != *fields[i];
            *fields[i] = std::move(text);
        } catch (const RegistryError&) {
            // A value deleted since the start stays in use as it was until the next start.
        }
    }
    return changed;
}

// The key is created first because the CConfigInstance constructor opens it to read its values. A
// new object is built at each call, but try_emplace keeps the one already held for the id and the
// new one is discarded, so holders of an id share one object. Returns null when the key can be
// neither opened nor created.
std::shared_ptr<CConfigInstance> CConfiguration::GetInstanceConfig(const std::u16string& instanceId) {
    if (!instancesKey_.Key().create(instanceId, kKeyRights)) return nullptr;
    auto made = std::make_shared<CConfigInstance>(*this, instanceId);
    return instances_.try_emplace(instanceId, std::move(made)).first->second;
}

CConfigInstance::CConfigInstance(CConfiguration& configuration, std::u16string instanceId)
    : configuration_(configuration), instanceId_(std::move(instanceId)) {
    Reload();
}

// Returns the config_change bits of what differs from before. If HttpPort cannot be read, the new
// name and password stand, but both ports stay 0, which sets kPorts when either was nonzero.
std::uint32_t CConfigInstance::Reload() {
    const std::u16string oldName = std::move(name_);
    const std::u16string oldPassword = std::move(adminPassword_);
    const std::uint32_t oldHttpPort = httpPort_;
    const std::uint32_t oldHttpsPort = httpsPort_;
    // A moved-from string has no specified content, so both are emptied explicitly before the
    // read.
    name_.clear();
    adminPassword_.clear();
    httpPort_ = 0;
    httpsPort_ = 0;
    try {
        ReadValues();
    } catch (const RegistryError&) {
        // The values from the failed one on keep their cleared state.
    }
    std::uint32_t changes = 0;
    if (name_ != oldName) changes |= config_change::kName;
    if (httpPort_ != oldHttpPort || httpsPort_ != oldHttpsPort) changes |= config_change::kPorts;
    if (adminPassword_ != oldPassword) changes |= config_change::kPassword;
    return changes;
}

void CConfigInstance::ReadValues() {
    // The key is opened at the first read and then kept. If it cannot be opened the values stay
    // cleared, and the next Reload tries again.
    if (!key_.IsOpen()) {
        auto opened = configuration_.InstancesKey().Key().open(instanceId_, access::kRead);
        if (!opened) return;
        key_ = CRegistry(std::move(opened.value));
    }
    name_ = key_.GetString(u"Name");
    // The password is optional: without this test a missing one could end the read here and leave
    // both ports at 0.
    if (HasString(key_, u"AdminPassword")) adminPassword_ = key_.GetString(u"AdminPassword");
    httpPort_ = ReadDword(key_, u"HttpPort");
    httpsPort_ = ReadDword(key_, u"HttpsPort");
}

}  // namespace audioservice
