#pragma once
// The Linux store of one hive: the keys as a tree, read whole from its file and written whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::detail {

struct HiveValue {
    std::u16string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// One key. `id` tells a key from a later one of the same name. The stamps are the hive's change
// sequence at the last change of the key's subkey list and of its values: a notification armed at
// sequence s fires when a stamp it watches exceeds s.
struct HiveKey {
    std::uint64_t id = 0;
    std::uint64_t nameStamp = 0;
    std::uint64_t valueStamp = 0;
    std::u16string name;
    std::vector<HiveValue> values;
    std::vector<HiveKey> subkeys;  // in the order of their folded names

    HiveKey* subkey(std::u16string_view wanted);
    HiveValue* value(std::u16string_view wanted);
};

struct Hive {
    std::uint64_t sequence = 0;  // advanced by every write
    std::uint64_t nextId = 2;
    HiveKey root{1, 0, 0, {}, {}, {}};

    // The key at `path` below the root, or null.
    HiveKey* find(const std::vector<std::u16string>& path);
    // The key at `path` when it is still the key `id`, or null.
    HiveKey* find(const std::vector<std::u16string>& path, std::uint64_t id);
};

// Names compared without regard to case, as Windows does: by their upper-case forms.
std::u16string foldName(std::u16string_view name);
bool sameName(std::u16string_view a, std::u16string_view b);

// Where a hive lives: its folder and file below the system root.
struct HiveLocation {
    std::filesystem::path folder;
    std::filesystem::path file;
    bool ownerOnly = false;  // a user's hive: its folder is closed to other accounts
};
HiveLocation hiveLocation(RegistryRoot root);

// Makes the hive's folder when it is missing.
std::uint32_t makeHiveFolder(const HiveLocation& where);

// Reads the hive (an absent file is an empty hive). kBadDatabase when the file cannot be read or
// parsed.
std::uint32_t loadHive(const HiveLocation& where, Hive& hive);

// Under the hive's exclusive lock: loads it, advances its sequence and lets `change` edit it;
// when `change` answers kSuccess the hive is written whole and swapped in, otherwise the file stays.
std::uint32_t updateHive(const HiveLocation& where, const std::function<std::uint32_t(Hive&)>& change);

// For tests: runs after a write has made the new hive's file and before it replaces the old one.
void setHiveWriteHook(void (*hook)());

}  // namespace platform::detail
