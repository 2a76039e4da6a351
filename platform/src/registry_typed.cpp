// The typed reads and writes, over the raw ones of each system: one set of rules for both.
#include "platform/registry.h"
#include "registry_values.h"

namespace platform {

namespace {

// The size must match exactly, because registryNumberOf would take shorter data as a number with
// zero high bytes and ignore extra bytes.
template <typename Number>
RegistryResult<Number> numberOf(RegistryResult<RegistryValue>&& read) {
    if (!read) return {read.error, 0};
    if (read.value.data.size() != sizeof(Number)) return {registry_error::kDataTypeMismatch, 0};
    return {registry_error::kSuccess, detail::registryNumberOf<Number>(read.value.data)};
}

}  // namespace

RegistryResult<RegistryValue> RegistryKey::getValue(std::u16string_view name,
                                                    std::uint32_t allowedTypes) const {
    auto read = queryValue(name);
    // A type without a restriction bit maps to 0 and is refused whatever the caller allows. A
    // failed read skips the test and keeps its own error.
    if (read && (detail::registryRestrictionOf(read.value.type) & allowedTypes) == 0)
        return {registry_error::kUnsupportedType, {}};
    return read;
}

RegistryResult<std::u16string> RegistryKey::getString(std::u16string_view name,
                                                      std::uint32_t allowedTypes) const {
    // The caller's mask can only narrow the choice between the two string types. If it names
    // neither, the mask is 0 and a value that exists gives kUnsupportedType.
    auto read = getValue(name, allowedTypes & (registry_restrict::kSz | registry_restrict::kExpandSz));
    if (!read) return {read.error, {}};
    return {registry_error::kSuccess, detail::registryTextOf(read.value.data)};
}

RegistryResult<std::vector<std::u16string>> RegistryKey::getMultiString(std::u16string_view name) const {
    auto read = getValue(name, registry_restrict::kMultiSz);
    if (!read) return {read.error, {}};
    return {registry_error::kSuccess, detail::registryTextsOf(read.value.data)};
}

RegistryResult<std::uint32_t> RegistryKey::getDword(std::u16string_view name) const {
    // The type is checked first, so four bytes of binary data give kUnsupportedType, while a
    // kDword value of three bytes gives kDataTypeMismatch.
    return numberOf<std::uint32_t>(getValue(name, registry_restrict::kDword));
}

RegistryResult<std::uint64_t> RegistryKey::getQword(std::u16string_view name) const {
    return numberOf<std::uint64_t>(getValue(name, registry_restrict::kQword));
}

std::uint32_t RegistryKey::setString(std::u16string_view name, std::u16string_view text, bool terminated,
                                     std::uint32_t type) const {
    // The type is stored as given; getString later accepts only kSz and kExpandSz.
    return setValue(name, type, detail::registryBytesOf(text, terminated));
}

std::uint32_t RegistryKey::setMultiString(std::u16string_view name,
                                          const std::vector<std::u16string>& texts) const {
    // Each text gets its own zero and one more ends the list, so an empty list is stored as two
    // zero bytes.
    return setValue(name, registry_type::kMultiSz, detail::registryMultiBytesOf(texts));
}

std::uint32_t RegistryKey::setDword(std::u16string_view name, std::uint32_t value) const {
    // The width follows from the argument's type, so this stores four bytes and setQword eight,
    // the sizes numberOf demands on reading.
    return setValue(name, registry_type::kDword, detail::registryNumberBytes(value));
}

std::uint32_t RegistryKey::setQword(std::u16string_view name, std::uint64_t value) const {
    return setValue(name, registry_type::kQword, detail::registryNumberBytes(value));
}

}  // namespace platform
