#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "crypto/aes_cbc.h"
#include "crypto/secret_key.h"
#include "crypto/stored_secret_reader.h"

namespace audioservice {

// Receives the reader's records, each at severity ERROR: one per failed cipher step (the texts
// of crypto::AesCbcDecrypt) and one when the key file cannot be read. Never given a secret or the
// key. Called on the thread that decodes.
using SecretLogSink = crypto::SecretLogSink;

// Writes each record as one line to the standard error stream.
SecretLogSink StandardErrorSecretLog();

// Writes each record at ERROR on the service's main logger (nothing before it exists): the default.
SecretLogSink ServiceErrorSecretLog();

// The service's reader of the stored secrets in the registry (the administrator passwords), with
// the key pair that it reads once, when made, from the key file shared with the manager.
// [any-thread] DecryptStoredSecret keeps no state between calls and may run on several threads.
class CSecretReader {
  public:
    // Reads the key file at `keyFile`; when it cannot, logs why once (naming the file, never its
    // content), and the reader then decodes nothing. `provider` is the cipher's source (tests
    // hand in one that fails).
    explicit CSecretReader(SecretLogSink log = ServiceErrorSecretLog(),
                           const std::filesystem::path& keyFile = crypto::secretKeyFilePath(),
                           const crypto::CipherProvider& provider = crypto::CipherProvider::standard());

    bool HasKey() const noexcept { return key_.has_value(); }

    // The secret that `storedText` (the UTF-8 form of the registry's text) carries, with its status
    // (0, -1, -2 or -4; the text is empty unless 0); nothing, and no record, when there is no key,
    // which is neither a format error nor a cipher failure. Never throws for bad input.
    std::optional<crypto::StoredSecretResult> DecryptStoredSecret(std::string_view storedText) const;

  private:
    SecretLogSink log_;
    crypto::CipherProvider provider_;
    std::optional<crypto::SecretKey> key_;
};

}  // namespace audioservice
