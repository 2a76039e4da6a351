#pragma once

// The marshaller's untyped steps, shared by every record type (src/registry_io.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "winregistry/error.h"

namespace winregistry::detail {

inline constexpr std::uint32_t kReadAccess = platform::registry_access::kRead;
inline constexpr std::uint32_t kReadWriteAccess =
    platform::registry_access::kRead | platform::registry_access::kWrite;

// A stored Count above this cannot come from a save of a record's list; it is refused rather than
// turned into a list that exhausts memory.
inline constexpr std::uint32_t kMaxListCount = 65536;

// Nothing for success, else the operating-system error.
Status systemStatus(std::uint32_t code);

std::u16string wide(std::string_view utf8);
std::string narrow(std::u16string_view utf16);

// An integer value: a REG_DWORD (zero-extended) or a REG_QWORD.
platform::RegistryResult<std::uint64_t> readInteger(const platform::RegistryKey& key,
                                                    std::u16string_view name);
// A REG_SZ or REG_EXPAND_SZ (unexpanded) as UTF-8.
platform::RegistryResult<std::string> readText(const platform::RegistryKey& key, std::u16string_view name);
// A REG_MULTI_SZ as UTF-8 texts.
platform::RegistryResult<std::vector<std::string>> readTexts(const platform::RegistryKey& key,
                                                             std::u16string_view name);
// Every subkey name, in the registry's order.
platform::RegistryResult<std::vector<std::u16string>> subkeyNames(const platform::RegistryKey& key);

std::uint32_t writeText(const platform::RegistryKey& key, std::u16string_view name, std::string_view text);
std::uint32_t writeTexts(const platform::RegistryKey& key, std::u16string_view name,
                         const std::vector<std::string>& texts);

// Plain decimal without exponent, with the fewest digits that read back to the same value.
std::string floatText(double value);
std::optional<double> parseFloat(std::string_view text);
std::optional<std::int64_t> parseSigned(std::string_view text);
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// The readable name of a type from its typeid name.
std::string demangledName(const char* name);

// The subkeys of a list or map field being rewritten: each subkey saved anew is kept, and once the
// field is written every other subkey that was there goes with its whole subtree.
class SubkeyRewrite {
  public:
    // Creates or opens the field's subkey and notes the subkeys it holds (none when they cannot be
    // listed).
    Status open(const platform::RegistryKey& parent, std::u16string_view name);
    const platform::RegistryKey& key() const noexcept { return key_; }
    // Names compare as the registry compares them, so that a subkey written again under another
    // case stays.
    void keep(std::u16string_view name);
    // Deletes the subkeys not kept, in the order the registry listed them.
    Status removeRest();

  private:
    platform::RegistryKey key_;
    std::vector<std::u16string> stale_;
};

}  // namespace winregistry::detail
