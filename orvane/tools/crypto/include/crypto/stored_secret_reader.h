#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/secret_key.h"

// The service's reader of stored-secret texts (the administrator passwords in the registry). It
// shares the cipher and the block with the manager's writer but keeps its own lenient base64 and
// answers a status instead of an error. The service links the target orvane_tools_crypto_reader,
// which holds none of the manager's code.
namespace crypto {

enum class StoredSecretStatus : int {
    Ok = 0,                // the text is the secret; an empty stored text gives the empty text
    NotStoredSecret = -1,  // decoded size no multiple of 16, length field past the block, or CRC mismatch
    TooLong = -2,          // 65536 decoded bytes or more
    DecryptFailed = -4     // the cipher itself failed (logged)
};

struct StoredSecretResult {
    std::string text;  // empty unless the status is Ok
    StoredSecretStatus status = StoredSecretStatus::Ok;
};

// Receives one record at severity ERROR for each failed cipher step; the service hands in its own
// logger. An empty function logs nothing. Called on the caller's thread; never given a secret.
using SecretLogSink = std::function<void(std::string_view message)>;

// Lenient base64: the standard alphabet, read up to the first byte outside it ("=", blanks and
// line breaks included), which ends the text; leftover bits under a byte are dropped. [any-thread]
std::vector<std::uint8_t> Base64Decode(std::string_view text);

struct AesCbcDecryptResult {
    std::vector<std::uint8_t> bytes;
    StoredSecretStatus status = StoredSecretStatus::Ok;  // Ok or DecryptFailed
};

// AES-256-CBC decryption without padding removal. A failing step logs its text with the
// provider's error code in hexadecimal: "BCryptOpenAlgorithmProvider failed with error 0x…"
// (fetching the cipher), "memory allocation failed" (its context), "BCryptSetProperty
// BCRYPT_CHAIN_MODE_CBC failed with error 0x…" (binding CBC to it), "BCryptGenerateSymmetricKey
// failed with error 0x…" (the key and vector), "BCryptDecrypt(1) failed with error 0x…" (the output
// size: input not whole blocks), "BCryptDecrypt(2) failed with error 0x…" (the decryption).
// [any-thread] Each call holds and releases its own provider objects.
AesCbcDecryptResult AesCbcDecrypt(std::span<const std::uint8_t> bytes, const SecretKey& key,
                                  const SecretLogSink& log,
                                  const CipherProvider& provider = CipherProvider::standard());

// The secret that `storedText` (UTF-8) carries, or why not; never throws for bad input. The
// caller treats any status but Ok as "no password". [any-thread] No state between calls.
StoredSecretResult DecryptStoredSecret(std::string_view storedText, const SecretKey& key,
                                       const SecretLogSink& log,
                                       const CipherProvider& provider = CipherProvider::standard());

}  // namespace crypto
