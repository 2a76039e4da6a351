#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audioservice/errors.h"
#include "platform/registry.h"

namespace audioservice {

// One open registry key of the service, or none; the handle is closed when the object goes.
// [any-thread] as platform::RegistryKey: several threads may read through one object.
class CRegistry {
  public:
    CRegistry() = default;
    explicit CRegistry(platform::RegistryKey key) noexcept : key_(std::move(key)) {}
    virtual ~CRegistry() = default;
    CRegistry(CRegistry&&) noexcept = default;
    CRegistry& operator=(CRegistry&&) noexcept = default;

    bool IsOpen() const noexcept { return key_.valid(); }

    // The handle itself, for what the service does beyond these reads (notifications, typed reads).
    const platform::RegistryKey& Key() const noexcept { return key_; }

    // The REG_SZ value `name` as text (a terminating zero, when stored, is not part of it). Any
    // failure, a missing value included, throws RegistryError "Cannot read string from registry"
    // with the system's code.
    std::u16string GetString(std::u16string_view name) const;

    // The names of all subkeys in index order. RegistryError "Cannot query key info from the
    // registry" when the key cannot be queried, "Cannot get value info from the registry" when a
    // name cannot be read.
    std::vector<std::u16string> EnumSubKeys() const;

  private:
    platform::RegistryKey key_;
};

}  // namespace audioservice
