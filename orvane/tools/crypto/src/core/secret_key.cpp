/*
 * Locates, loads and creates the file that holds the AES key and its initialization vector. The
 * path comes from an environment setting or else from the machine's application-data folder, and
 * loading and creation resolve it alike. Failures come back as error texts that name the file and,
 * for a wrong size, the byte counts.
 */
#include "crypto/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "key_file_system.h"
#include "platform/elevation.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "platform/whole_file.h"

namespace crypto {

std::filesystem::path defaultSecretKeyFilePath() {
    const std::filesystem::path folder = detail::machineApplicationDataFolder();
    // An empty folder must stay an empty path, which the callers test for; appending to it would
    // give a path relative to the working directory.
    if (folder.empty()) return {};
    return folder / "QUIRAL" / "stored-secret.key";
}

std::filesystem::path secretKeyFilePath() {
    if (auto setting = platform::getEnvironment(secretKeyFileSetting); setting && !setting->empty())
        return platform::pathFromUtf8(*setting);
    return defaultSecretKeyFilePath();
}

SecretKeyLoad loadSecretKey() {
    return loadSecretKey(secretKeyFilePath());
}

SecretKeyLoad loadSecretKey(const std::filesystem::path& path) {
    SecretKeyLoad result;
    if (path.empty()) {
        result.error = "stored-secret key file: the system gives no application-data folder";
        return result;
    }
    const std::string name = platform::utf8FromPath(path);
    std::string data;
    std::string reason;
    if (!platform::readWholeFile(name, data, reason)) {
        result.error = "stored-secret key file " + name + " cannot be read: " + reason;
        return result;
    }
    // The copies below do no bounds checks of their own, so the size must match exactly first.
    if (data.size() != secretKeyFileSize) {
        result.error = "stored-secret key file " + name + " holds " + std::to_string(data.size()) +
                       " bytes, not " + std::to_string(secretKeyFileSize);
        return result;
    }
    SecretKey key;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // The file is raw bytes without a header: the key, then the vector directly after it.
    std::copy_n(bytes, key.key.size(), key.key.begin());
    std::copy_n(bytes + key.key.size(), key.iv.size(), key.iv.begin());
    result.key = key;
    return result;
}

KeyFileCreationResult createSecretKeyFileIfMissing() {
    return createSecretKeyFileIfMissing(secretKeyFilePath());
}

KeyFileCreationResult createSecretKeyFileIfMissing(const std::filesystem::path& path) {
    KeyFileCreationResult result;
    if (path.empty()) {
        result.error = "stored-secret key file: the system gives no application-data folder";
        return result;
    }
    const std::string name = platform::utf8FromPath(path);
    std::error_code error;
    // The lookup does not follow a link, so a dangling one counts as existing. It comes before the
    // elevation check so that an ordinary process succeeds when the file is there.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        result.outcome = KeyFileCreation::Existing;
        return result;
    }
    if (!platform::isElevated()) {
        result.outcome = KeyFileCreation::NotElevated;
        result.error =
            "stored-secret key file " + name + " is missing and only an elevated process may create it";
        return result;
    }
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        // Success clears the not-found code that the lookup may have left in `error`; a folder
        // that already exists is a success too.
        if (error) {
            result.error =
                "stored-secret key file " + name + ": cannot create its folder: " + error.message();
            return result;
        }
    }
    std::array<std::uint8_t, secretKeyFileSize> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        result.error = "stored-secret key file " + name + ": no random bytes from the system";
        return result;
    }
    std::string reason;
    switch (detail::writeNewFile(path, bytes, reason)) {
        case detail::NewFileWrite::Written:
            result.outcome = KeyFileCreation::Created;
            break;
        // Another process can create the file after the lookup above; its key then stands and the
        // bytes drawn here are dropped.
        case detail::NewFileWrite::Exists:
            result.outcome = KeyFileCreation::Existing;
            break;
        case detail::NewFileWrite::Failed:
            result.error = "stored-secret key file " + name + " cannot be created: " + reason;
            break;
    }
    // The switch cases break instead of returning so that each reaches this wipe, which the
    // compiler may not optimise away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return result;
}

}  // namespace crypto
