/*
 * Decrypts a stored secret with a key that the caller supplies. The text passes through a lenient
 * base64 decoder, AES-CBC and the block reader, and the size checks between them stop unsuitable
 * input before the cipher runs. Each failure becomes a status; only a cipher failure also reaches
 * the log, with the failed step and the provider's code.
 */
#include "crypto/stored_secret_reader.h"

#include <array>
#include <cstdio>

#include "crypto/secret_block.h"

namespace crypto {
namespace {

constexpr std::array<std::int8_t, 256> makeValues() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr std::array<std::int8_t, 256> values = makeValues();

// The first decoded size that the reader refuses.
constexpr std::size_t decodedLimit = 65536;

// The allocation message is complete and returns at once; the others end in "0x" and get the code
// appended in hex. The texts name Windows calls, but the code is the one that aesCbc took from the
// OpenSSL error queue.
std::string stepFailure(CipherStep step, unsigned long providerError) {
    const char* text = "";
    switch (step) {
        case CipherStep::Allocate:
            return "memory allocation failed";
        case CipherStep::OpenProvider:
            text = "BCryptOpenAlgorithmProvider failed with error 0x";
            break;
        case CipherStep::SetChaining:
            text = "BCryptSetProperty BCRYPT_CHAIN_MODE_CBC failed with error 0x";
            break;
        case CipherStep::MakeKey:
            text = "BCryptGenerateSymmetricKey failed with error 0x";
            break;
        case CipherStep::SizeQuery:
            text = "BCryptDecrypt(1) failed with error 0x";
            break;
        case CipherStep::Transform:
        case CipherStep::None:
            text = "BCryptDecrypt(2) failed with error 0x";
            break;
    }
    // Two hex digits for each byte and the terminator: 17 characters where unsigned long has 8
    // bytes.
    char code[2 * sizeof providerError + 1];
    std::snprintf(code, sizeof code, "%lx", providerError);
    return text + std::string(code);
}

}  // namespace

// Decoding stops without an error at the first character outside the alphabet, '=' included, and
// keeps the bytes before it. Leftover bits that make no whole byte are dropped: "TWE=" gives 2
// bytes and discards 2 bits.
std::vector<std::uint8_t> Base64Decode(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // The extra 2 bytes cover an unpadded tail: 3 characters still give 2 bytes.
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t pending = 0;
    int pendingBits = 0;
    for (const char character : text) {
        const std::int8_t value = values[static_cast<unsigned char>(character)];
        if (value < 0) break;
        pending = (pending << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFu;  // at most 14 bits matter
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(pending >> pendingBits));
        }
    }
    return bytes;
}

AesCbcDecryptResult AesCbcDecrypt(std::span<const std::uint8_t> bytes, const SecretKey& key,
                                  const SecretLogSink& log, const CipherProvider& provider) {
    CipherResult cipher = aesCbc(CipherDirection::Decrypt, key, bytes, provider);
    if (!cipher.ok()) {
        // The sink may be empty, and calling an empty std::function would throw.
        if (log) log(stepFailure(cipher.failedStep, cipher.providerError));
        return {{}, StoredSecretStatus::DecryptFailed};
    }
    return {std::move(cipher.bytes), StoredSecretStatus::Ok};
}

StoredSecretResult DecryptStoredSecret(std::string_view storedText, const SecretKey& key,
                                       const SecretLogSink& log, const CipherProvider& provider) {
    const std::vector<std::uint8_t> bytes = Base64Decode(storedText);
    if (bytes.size() >= decodedLimit) return {{}, StoredSecretStatus::TooLong};
    // This covers an empty text and one whose first character is outside the alphabet; neither
    // needs the cipher.
    if (bytes.empty()) return {};
    // aesCbc would also refuse a partial block, but as a logged cipher failure; checking here
    // reports the text as no stored secret instead.
    if (bytes.size() % secretBlockAlignment != 0 || bytes.size() < secretBlockHeaderSize)
        return {{}, StoredSecretStatus::NotStoredSecret};
    const AesCbcDecryptResult block = AesCbcDecrypt(bytes, key, log, provider);
    if (block.status != StoredSecretStatus::Ok) return {{}, block.status};
    auto text = readSecretBlock(block.bytes);
    // A wrong key usually shows up here, since decryption without padding accepts any whole blocks
    // and only the length and checksum reveal the garbage.
    if (!text) return {{}, StoredSecretStatus::NotStoredSecret};
    return {std::move(*text), StoredSecretStatus::Ok};
}

}  // namespace crypto
