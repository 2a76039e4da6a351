#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// The two system calls of the key file that the platform layer does not offer yet: the
// machine-wide application-data folder and an exclusive creation. One implementation per system.
namespace crypto::detail
{

// The machine-wide application-data folder (Windows: the system's ProgramData; Linux: below the
// system root); empty when the system gives none.
std::filesystem::path machineApplicationDataFolder();

enum class NewFileWrite
{
    Written,
    Exists,  // something, a link included, is already at the path; it is left as it is
    Failed   // nothing is left at the path
};

// Creates the file at `path` only when nothing is there, without following a link at its name,
// writes `bytes` and makes them durable. On Linux the file is mode 0644 whatever the umask; on
// Windows it takes the access list that its folder hands down. `reason` tells why on Failed.
NewFileWrite writeNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& reason);

}  // namespace crypto::detail
