/*
 * Loads a secret key once, at construction, and decrypts stored secrets with it, logging through a
 * sink that the caller chooses.
 */
#include "audioservice/secret_reader.h"

#include <cstdio>
#include <string>

#include "audioservice/service_log.h"
#include "logcore/record.h"

namespace audioservice {

SecretLogSink StandardErrorSecretLog() {
    return [](std::string_view message) {
        // The precision bounds the output, since a string_view need not end in a zero.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    };
}

SecretLogSink ServiceErrorSecretLog() {
    return [](std::string_view message) { Log(kMainLogger, logcore::kError, message); };
}

CSecretReader::CSecretReader(SecretLogSink log, const std::filesystem::path& keyFile,
                             const crypto::CipherProvider& provider)
    : log_(std::move(log)), provider_(provider) {
    crypto::SecretKeyLoad load = crypto::loadSecretKey(keyFile);
    key_ = load.key;
    // A load without a key does not throw here: its reason goes to the sink, if there is one, and
    // DecryptStoredSecret then returns nullopt.
    if (!key_ && log_) log_(load.error);
}

std::optional<crypto::StoredSecretResult> CSecretReader::DecryptStoredSecret(
    std::string_view storedText) const {
    if (!key_) return std::nullopt;
    return crypto::DecryptStoredSecret(storedText, *key_, log_, provider_);
}

}  // namespace audioservice
