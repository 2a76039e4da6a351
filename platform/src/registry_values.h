#pragma once
// How typed values turn into bytes and back, the same on both systems.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::detail {

// UTF-16LE code units, with a terminating zero when asked.
inline std::vector<std::uint8_t> registryBytesOf(std::u16string_view text, bool terminated) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The code units of stored text (an odd last byte is no unit).
inline std::u16string registryUnitsOf(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    units.reserve(data.size() / 2);
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return units;
}

// A REG_SZ's text: up to the first zero, or all of it when the writer left the zero out.
inline std::u16string registryTextOf(const std::vector<std::uint8_t>& data) {
    std::u16string units = registryUnitsOf(data);
    if (auto zero = units.find(u'\0'); zero != std::u16string::npos) units.resize(zero);
    return units;
}

// A REG_MULTI_SZ's texts, up to the first empty one (its end mark) or the end of the data.
inline std::vector<std::u16string> registryTextsOf(const std::vector<std::uint8_t>& data) {
    const std::u16string units = registryUnitsOf(data);
    std::vector<std::u16string> texts;
    std::size_t at = 0;
    while (at < units.size()) {
        std::size_t end = units.find(u'\0', at);
        if (end == std::u16string::npos) end = units.size();
        if (end == at) break;
        texts.emplace_back(units.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

inline std::vector<std::uint8_t> registryMultiBytesOf(const std::vector<std::u16string>& texts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& text : texts) {
        auto one = registryBytesOf(text, true);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

template <typename Number>
std::vector<std::uint8_t> registryNumberBytes(Number value) {
    std::vector<std::uint8_t> bytes(sizeof(Number));
    for (std::size_t i = 0; i < sizeof(Number); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

template <typename Number>
Number registryNumberOf(const std::vector<std::uint8_t>& data) {
    Number value = 0;
    for (std::size_t i = 0; i < sizeof(Number) && i < data.size(); ++i)
        value |= static_cast<Number>(data[i]) << (8 * i);
    return value;
}

// The restriction bit (registry_restrict) that admits a value type; 0 for types none names.
inline std::uint32_t registryRestrictionOf(std::uint32_t type) {
    switch (type) {
        case registry_type::kNone:
            return registry_restrict::kNone;
        case registry_type::kSz:
            return registry_restrict::kSz;
        case registry_type::kExpandSz:
            return registry_restrict::kExpandSz;
        case registry_type::kBinary:
            return registry_restrict::kBinary;
        case registry_type::kDword:
            return registry_restrict::kDword;
        case registry_type::kMultiSz:
            return registry_restrict::kMultiSz;
        case registry_type::kQword:
            return registry_restrict::kQword;
        default:
            return 0;
    }
}

}  // namespace platform::detail
