#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret_key.h"

// The manager's writer and reader of stored-secret texts: the standard base64 text (with its "="
// padding) of the AES-256-CBC encryption of a secret block (crypto/secret_block.h). The service has
// its own, more lenient reader (crypto/stored_secret_reader.h).
namespace crypto {

// The fixed error texts that callers compare against (through `SecretErrorKind`).
inline constexpr std::string_view tooLongError = "string is too long to encrypt/decrypt";
inline constexpr std::string_view notEncryptedError = "string is not encrypted";

enum class SecretErrorKind {
    TooLong,         // `tooLongError`
    NotEncrypted,    // `notEncryptedError`: the only failure on which a stored password is forgotten
    Base64,          // not standard base64; the message tells where
    Json,            // a page value that is not a JSON string
    KeyUnavailable,  // the key file is missing, unreadable or of the wrong size
    Cipher           // the cipher provider failed
};

struct SecretError {
    SecretErrorKind kind;
    std::string message;
};

// A text and, on failure, why; on failure the text is empty.
struct SecretText {
    std::string text;
    std::optional<SecretError> error;
};

// The stored-secret text of `text` (UTF-8): the empty text for the empty text; TooLong above
// `secretTextMaximumSize` (65514) bytes, the most that a reader can take back. The key comes from
// the caller, or from the key file (crypto/secret_key.h), read at each call and only once the
// checks that need no key have passed: KeyUnavailable when it cannot be read. [any-thread]
SecretText Encrypt(std::string_view text);
SecretText Encrypt(std::string_view text, const SecretKey& key);

// The text that `stored` carries: the empty text for the empty text; the decoder's own error for
// text that is not standard base64; TooLong for more than 65535 decoded bytes; NotEncrypted when
// the decoded size is no multiple of 16 or the decrypted block fails its length or CRC check.
// [any-thread]
SecretText Decrypt(std::string_view stored);
SecretText Decrypt(std::string_view stored, const SecretKey& key);

}  // namespace crypto
