#include "crypto/stored_secret.h"

#include "crypto/aes_cbc.h"
#include "crypto/secret_block.h"
#include "strict_base64.h"

namespace crypto {
namespace {

// The most decoded bytes the reader takes before it calls a text too long.
constexpr std::size_t decodedMaximumSize = 65535;

SecretText failed(SecretErrorKind kind, std::string message) {
    return SecretText{{}, SecretError{kind, std::move(message)}};
}

SecretText cipherFailed() {
    return failed(SecretErrorKind::Cipher, "AES-256-CBC failed");
}

// The checks that need no key come first, so that a missing key file is reported only where the
// key matters: answers the final result, or nothing when the text must be encrypted.
std::optional<SecretText> checkPlain(std::string_view text) {
    if (text.size() > secretTextMaximumSize)
        return failed(SecretErrorKind::TooLong, std::string(tooLongError));
    if (text.empty()) return SecretText{};
    return std::nullopt;
}

SecretText encryptChecked(std::string_view text, const SecretKey& key) {
    const CipherResult cipher = aesCbc(CipherDirection::Encrypt, key, makeSecretBlock(text));
    if (!cipher.ok()) return cipherFailed();
    return SecretText{detail::base64Encode(cipher.bytes), std::nullopt};
}

// The ciphertext of `stored` (a non-empty whole number of blocks), or the final result in `done`.
std::vector<std::uint8_t> decodeStored(std::string_view stored, std::optional<SecretText>& done) {
    std::string error;
    auto bytes = detail::base64DecodeStrict(stored, error);
    if (!bytes)
        done = failed(SecretErrorKind::Base64, std::move(error));
    else if (bytes->size() > decodedMaximumSize)
        done = failed(SecretErrorKind::TooLong, std::string(tooLongError));
    else if (bytes->empty())
        done = SecretText{};
    else if (bytes->size() % secretBlockAlignment != 0)
        done = failed(SecretErrorKind::NotEncrypted, std::string(notEncryptedError));
    else
        return std::move(*bytes);
    return {};
}

SecretText decryptChecked(std::span<const std::uint8_t> ciphertext, const SecretKey& key) {
    const CipherResult cipher = aesCbc(CipherDirection::Decrypt, key, ciphertext);
    if (!cipher.ok()) return cipherFailed();
    auto text = readSecretBlock(cipher.bytes);
    if (!text) return failed(SecretErrorKind::NotEncrypted, std::string(notEncryptedError));
    return SecretText{std::move(*text), std::nullopt};
}

}  // namespace

SecretText Encrypt(std::string_view text) {
    if (auto done = checkPlain(text)) return std::move(*done);
    SecretKeyLoad load = loadSecretKey();
    if (!load.key) return failed(SecretErrorKind::KeyUnavailable, std::move(load.error));
    return encryptChecked(text, *load.key);
}

SecretText Encrypt(std::string_view text, const SecretKey& key) {
    if (auto done = checkPlain(text)) return std::move(*done);
    return encryptChecked(text, key);
}

SecretText Decrypt(std::string_view stored) {
    std::optional<SecretText> done;
    const std::vector<std::uint8_t> ciphertext = decodeStored(stored, done);
    if (done) return std::move(*done);
    SecretKeyLoad load = loadSecretKey();
    if (!load.key) return failed(SecretErrorKind::KeyUnavailable, std::move(load.error));
    return decryptChecked(ciphertext, *load.key);
}

SecretText Decrypt(std::string_view stored, const SecretKey& key) {
    std::optional<SecretText> done;
    const std::vector<std::uint8_t> ciphertext = decodeStored(stored, done);
    if (done) return std::move(*done);
    return decryptChecked(ciphertext, key);
}

}  // namespace crypto
