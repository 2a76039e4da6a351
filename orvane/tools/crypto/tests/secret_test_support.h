#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/secret_block.h"

namespace crypto::testing_support {

// Standard base64 with padding, written out here so that the tests do not trust the writer's own.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                    (n > 1 ? static_cast<std::uint32_t>(bytes[i + 1]) << 8 : 0u) |
                                    (n > 2 ? bytes[i + 2] : 0u);
        for (std::size_t c = 0; c < 4; ++c)
            text += c <= n ? alphabet[(group >> (18 - 6 * c)) & 0x3F] : '=';
    }
    return text;
}

inline std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// The stored text of an arbitrary plain block, which the writer would never make.
inline std::string storedBlock(const SecretKey& key, const std::vector<std::uint8_t>& block) {
    return base64(aesCbc(CipherDirection::Encrypt, key, block).bytes);
}

// Texts with lengths at the edges of the block and outside ASCII.
inline std::vector<std::string> sampleTexts() {
    return {"",
            "a",
            "ten bytes!",
            "eleven byte",
            "Mot de passe \xC3\xA9t\xC3\xA9 \xE2\x91\xA3 \xF0\x9F\x94\x91",
            std::string(secretTextMaximumSize, 'x')};
}

}  // namespace crypto::testing_support
