/*
 * Converts between bytes and padded base64, with exactly one accepted text for each byte sequence.
 * Both directions work on 24-bit groups, 3 bytes against 4 characters, with the first byte in the
 * highest bits. The decoder stops at the first group it cannot accept and reports an offset in it.
 */
#include "strict_base64.h"

#include <array>

namespace crypto::detail {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeValues() {
    std::array<std::int8_t, 256> values{};
    // '=' keeps -1 as well, so the decoder handles padding apart from the digits.
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr std::array<std::int8_t, 256> values = makeValues();

std::string illegalAt(std::size_t offset) {
    return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (count > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (count > 2) group |= bytes[i + 2];
        // A group of `count` bytes needs count + 1 digits, and '=' fills the rest: the single byte
        // 0x4D becomes "TQ==".
        for (std::size_t c = 0; c < 4; ++c)
            text.push_back(c <= count ? alphabet[(group >> (18 - 6 * c)) & 0x3F] : '=');
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text, std::string& error) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t start = 0; start < text.size(); start += 4) {
        if (text.size() - start < 4) {
            error = illegalAt(start);  // an incomplete last group
            return std::nullopt;
        }
        const bool last = start + 4 == text.size();
        std::uint32_t group = 0;
        std::size_t digits = 0;
        for (std::size_t c = 0; c < 4; ++c) {
            const char character = text[start + c];
            const std::int8_t value = values[static_cast<unsigned char>(character)];
            // `digits` falls behind `c` after the first '=', so a later digit is refused: "TQ=A"
            // fails at offset 3.
            if (value >= 0 && digits == c) {
                group |= static_cast<std::uint32_t>(value) << (18 - 6 * c);
                ++digits;
            } else if (character != '=' || !last || c < 2) {
                error = illegalAt(start + c);  // outside the alphabet, or a character after padding
                return std::nullopt;
            }
        }
        // Padding is refused in the first two places, so `digits` is at least 2 here.
        const std::size_t count = digits - 1;  // 2, 3 or 4 digits give 1, 2 or 3 bytes
        // The mask selects the bits below the decoded bytes. "TR==" leaves a bit set there and
        // fails at offset 1, while "TQ==" passes.
        if ((group & (0xFFFFFFu >> (8 * count))) != 0) {
            error = illegalAt(start + digits - 1);  // bits beyond the last byte
            return std::nullopt;
        }
        for (std::size_t b = 0; b < count; ++b)
            bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * b)));
    }
    return bytes;
}

}  // namespace crypto::detail
