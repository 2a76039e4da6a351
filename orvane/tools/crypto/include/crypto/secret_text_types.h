#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/stored_secret.h"

// The two text types that carry secrets through the manager: one for the records kept in the
// registry, one for the records shown to the page, which never carries a secret to the page.
// Records are copied field by field between the two forms, so both hold the same value: a
// stored-secret text, or the empty text for no secret.
namespace crypto {

// Stands for a secret that exists but is not shown: U+2463 on each side of "password hidden",
// 21 bytes of UTF-8.
inline constexpr std::string_view hiddenPasswordMarker = "\xE2\x91\xA3password hidden\xE2\x91\xA3";

// A registry record's secret: meant to hold a stored-secret text. [any-thread] Plain value.
class PasswordEncrypted {
  public:
    PasswordEncrypted() = default;
    explicit PasswordEncrypted(std::string value) : value_(std::move(value)) {}

    const std::string& value() const noexcept { return value_; }

    // The decrypted text; when decryption fails for any reason, the value itself unchanged (so a
    // password kept in clear still works).
    std::string Decrypt() const;

    friend bool operator==(const PasswordEncrypted&, const PasswordEncrypted&) = default;

  private:
    std::string value_;
};

// A page record's secret: a stored-secret text (empty for no secret) or `hiddenPasswordMarker`.
// Towards the page it shows only whether a secret exists; from the page it takes either the
// marker (keep the secret) or a clear text, which it encrypts at once. [any-thread] Plain value.
class WebPasswordEncryptedHidden {
  public:
    WebPasswordEncryptedHidden() = default;
    explicit WebPasswordEncryptedHidden(std::string value) : value_(std::move(value)) {}

    const std::string& value() const noexcept { return value_; }

    // The marker when the value is not empty, else the empty text.
    std::string MarshalText() const;
    // The JSON string of MarshalText's text.
    std::string MarshalJSON() const;

    // The marker when `text` equals it byte for byte, otherwise Encrypt(text) (the empty text
    // gives the empty value). A failure is returned and leaves the value unchanged.
    std::optional<SecretError> UnmarshalText(std::string_view text);
    // The same for the text of a JSON string; anything else than one JSON string is a Json error.
    std::optional<SecretError> UnmarshalJSON(std::string_view json);

    friend bool operator==(const WebPasswordEncryptedHidden&, const WebPasswordEncryptedHidden&) = default;

  private:
    std::string value_;
};

}  // namespace crypto
