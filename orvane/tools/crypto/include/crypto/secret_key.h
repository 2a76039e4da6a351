#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

// The AES-256 key and the CBC initialisation vector of every stored secret. The manager, which
// writes stored secrets, and the service, which reads them, take the pair from one key file, so
// both hold the same pair and a stored text reads back only with the pair that wrote it.
// The bytes are never logged, shown nor written anywhere but the key file.
struct SecretKey {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> iv{};
};

// The key file holds the key's 32 bytes followed by the vector's 16, nothing else.
inline constexpr std::size_t secretKeyFileSize = 48;

// The setting that names the key file (tests point it at a file of their own).
inline constexpr std::string_view secretKeyFileSetting = "QUIRAL_SECRET_KEY_FILE";

// Where the key file lives without the setting: "QUIRAL\stored-secret.key" below the machine-wide
// application-data folder, beside the service's storage root and outside every instance folder
// (removing instances never takes it away). Empty when the system gives no such folder.
// [any-thread]
std::filesystem::path defaultSecretKeyFilePath();

// The setting's path when it is set and not empty, else the default one. [any-thread]
std::filesystem::path secretKeyFilePath();

// A key read from the key file, or why there is none. The reason names the file and what went
// wrong, never its content; it is distinct from every error of the stored-secret format, so that
// a missing key is never mistaken for a value that is not a stored secret.
struct SecretKeyLoad {
    std::optional<SecretKey> key;
    std::string error;
};

// Reads the key file at `path` (the configured one by default): it must exist, be readable and
// hold exactly `secretKeyFileSize` bytes. [any-thread]
SecretKeyLoad loadSecretKey();
SecretKeyLoad loadSecretKey(const std::filesystem::path& path);

enum class KeyFileCreation {
    Existing,     // a file (or anything else) is already there; it is left as it is
    Created,      // a new key file with fresh random bytes
    NotElevated,  // only an elevated process may create the key file
    Failed        // the folder or the file could not be made; nothing is left behind
};

struct KeyFileCreationResult {
    KeyFileCreation outcome = KeyFileCreation::Failed;
    std::string error;  // set for NotElevated and Failed
};

// Creates the key file at `path` (the configured one by default) with `secretKeyFileSize` random
// bytes when nothing is there yet; the elevated runs of the service call it. The file is created
// exclusively and never through a link at its name. Every local user may read it and only
// administrators may write it: on Linux it belongs to the elevated creator (root) with mode 0644;
// on Windows it takes the access list that the application-data folder hands down (all users
// read, administrators and the system write). [any-thread] A concurrent creator makes one of the
// two calls answer Existing.
KeyFileCreationResult createSecretKeyFileIfMissing();
KeyFileCreationResult createSecretKeyFileIfMissing(const std::filesystem::path& path);

}  // namespace crypto
