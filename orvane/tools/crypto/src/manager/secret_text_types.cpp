/*
 * Keeps a password in its encrypted form and converts it at the edges: one type decrypts it on
 * request, the other gives the page a fixed marker and encrypts what the page sends. The JSON
 * methods only wrap the text methods, so the marker rules stand in one place.
 */
#include "crypto/secret_text_types.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace crypto {

std::string PasswordEncrypted::Decrypt() const {
    SecretText plain = crypto::Decrypt(value_);
    // A value that cannot be decrypted, such as plain text, comes back as it is stored.
    return plain.error ? value_ : std::move(plain.text);
}

std::string WebPasswordEncryptedHidden::MarshalText() const {
    // An empty value stays empty, so the page can tell an unset password from a hidden one.
    return value_.empty() ? std::string() : std::string(hiddenPasswordMarker);
}

std::string WebPasswordEncryptedHidden::MarshalJSON() const {
    const std::string text = MarshalText();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<SecretError> WebPasswordEncryptedHidden::UnmarshalText(std::string_view text) {
    // A returned marker is kept literally, because once encrypted it could no longer be recognised
    // by comparison.
    if (text == hiddenPasswordMarker) {
        value_ = std::string(hiddenPasswordMarker);
        return std::nullopt;
    }
    SecretText stored = Encrypt(text);
    // On failure `value_` keeps its earlier content.
    if (stored.error) return std::move(stored.error);
    value_ = std::move(stored.text);
    return std::nullopt;
}

std::optional<SecretError> WebPasswordEncryptedHidden::UnmarshalJSON(std::string_view json) {
    // Iterative parsing: no nesting depth from the page can exhaust the stack.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(json.data(),
                                                                                           json.size());
    if (document.HasParseError() || !document.IsString())
        return SecretError{SecretErrorKind::Json, "a password from the page must be one JSON string"};
    return UnmarshalText(std::string_view(document.GetString(), document.GetStringLength()));
}

}  // namespace crypto
