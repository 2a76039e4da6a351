/*
 * Packs a text into the plaintext that the cipher encrypts, and unpacks it again. A block holds
 * the CRC-32 of the text, the 16-bit text length, the text and then filler, both numbers lowest
 * byte first. Reading accepts a block only when the length fits and the checksum matches.
 */
#include "crypto/secret_block.h"

#include "crypto/crc32.h"

namespace crypto {

static_assert(secretBlockMaximumSize % secretBlockAlignment == 0 && secretBlockMaximumSize < 65536);
static_assert(secretTextMaximumSize <= 0xFFFF, "the length field holds 16 bits");

std::vector<std::uint8_t> makeSecretBlock(std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::size_t used = secretBlockHeaderSize + bytes.size();
    // The outer remainder turns a whole extra alignment into 0: 10 text bytes use 16 and need no
    // filler, 11 use 17 and need 15.
    const std::size_t filler = (secretBlockAlignment - used % secretBlockAlignment) % secretBlockAlignment;
    std::vector<std::uint8_t> block;
    block.reserve(used + filler);
    const std::uint32_t check = crc32(bytes);
    for (int shift = 0; shift < 32; shift += 8)
        block.push_back(static_cast<std::uint8_t>(check >> shift));
    block.push_back(static_cast<std::uint8_t>(bytes.size()));
    block.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    block.insert(block.end(), bytes.begin(), bytes.end());
    block.insert(block.end(), secretBlockFiller.begin(),
                 secretBlockFiller.begin() + static_cast<std::ptrdiff_t>(filler));
    return block;
}

std::optional<std::string> readSecretBlock(std::span<const std::uint8_t> block) {
    if (block.size() < secretBlockHeaderSize) return std::nullopt;
    const std::size_t length = block[4] | static_cast<std::size_t>(block[5]) << 8;
    // The size check above keeps this subtraction from wrapping.
    if (length > block.size() - secretBlockHeaderSize) return std::nullopt;
    const auto text = block.subspan(secretBlockHeaderSize, length);
    const std::uint32_t stored = block[0] | static_cast<std::uint32_t>(block[1]) << 8 |
                                 static_cast<std::uint32_t>(block[2]) << 16 |
                                 static_cast<std::uint32_t>(block[3]) << 24;
    // The checksum covers the text alone, so changed filler goes unnoticed.
    if (crc32(text) != stored) return std::nullopt;
    return std::string(text.begin(), text.end());
}

}  // namespace crypto
