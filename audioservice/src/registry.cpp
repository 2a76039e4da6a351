/*
 * Wraps reads from an open registry key so that a failed one becomes a RegistryError with the
 * platform's error code.
 */
#include "audioservice/registry.h"

namespace audioservice {

std::u16string CRegistry::GetString(std::u16string_view name) const {
    auto read = key_.getString(name, platform::registry_restrict::kSz);
    if (!read) throw RegistryError("Cannot read string from registry", read.error);
    return std::move(read.value);
}

std::vector<std::u16string> CRegistry::EnumSubKeys() const {
    const auto info = key_.queryInfo();
    if (!info) throw RegistryError("Cannot query key info from the registry", info.error);
    std::vector<std::u16string> names;
    names.reserve(info.value.subKeys);
    // The count is taken before the loop, so a subkey deleted meanwhile can make a later index
    // fail, and the whole call then throws without a partial list.
    for (std::uint32_t index = 0; index < info.value.subKeys; ++index) {
        auto name = key_.enumSubKey(index);
        if (!name) throw RegistryError("Cannot get value info from the registry", name.error);
        names.push_back(std::move(name.value));
    }
    return names;
}

}  // namespace audioservice
