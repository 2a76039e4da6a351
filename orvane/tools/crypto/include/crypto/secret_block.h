#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// The plain block that a stored secret encrypts, shared by its writer and both readers:
//   offset 0       4 bytes  CRC-32 of the text, little-endian
//   offset 4       2 bytes  the text's length L, unsigned, little-endian
//   offset 6       L bytes  the text (UTF-8)
//   offset 6 + L   filler up to the next multiple of 16: the first bytes of `secretBlockFiller`
// Readers ignore the filler, whatever it holds.
inline constexpr std::size_t secretBlockHeaderSize = 6;
inline constexpr std::size_t secretBlockAlignment = 16;

// The largest block either reader accepts (their limit is a decoded size under 65536 bytes, a
// multiple of 16), and so the longest text that a stored secret may carry.
inline constexpr std::size_t secretBlockMaximumSize = 65520;
inline constexpr std::size_t secretTextMaximumSize = secretBlockMaximumSize - secretBlockHeaderSize;

// A fixed constant of the system: with the fixed vector, one text always gives one stored text.
inline constexpr std::array<std::uint8_t, 16> secretBlockFiller = {
    0x5A, 0xC3, 0x17, 0x8E, 0x41, 0xF0, 0x2B, 0x96, 0xD4, 0x6D, 0x03, 0xB9, 0x7C, 0xE2, 0x38, 0xA5};

// The block of `text`, whose size is a multiple of 16. The caller keeps the text within
// `secretTextMaximumSize`. [any-thread]
std::vector<std::uint8_t> makeSecretBlock(std::string_view text);

// The text of a decrypted block, or nothing when the block is under 6 bytes, its length field
// runs past its end or its CRC-32 differs from the text's. [any-thread]
std::optional<std::string> readSecretBlock(std::span<const std::uint8_t> block);

}  // namespace crypto
