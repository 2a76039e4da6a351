#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/known_folders.h"

// The system calls of the key file: the machine-wide application-data folder, which the platform
// layer gives, and an exclusive creation, which it does not offer yet (one implementation per
// system).
namespace crypto::detail {

// The machine-wide application-data folder (Windows: the system's ProgramData; Linux: below the
// system root); empty when the system gives none.
inline std::filesystem::path machineApplicationDataFolder() {
    return platform::commonAppDataFolder().value_or(std::filesystem::path());
}

enum class NewFileWrite {
    Written,
    Exists,  // something, a link included, is already at the path; it is left as it is
    Failed   // nothing is left at the path
};

// Creates the file at `path` only when nothing is there, without following a link at its name,
// writes `bytes` and makes them durable. On Linux the file is mode 0644 whatever the umask; on
// Windows it takes the access list that its folder hands down. `reason` tells why on Failed.
NewFileWrite writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string& reason);

}  // namespace crypto::detail
