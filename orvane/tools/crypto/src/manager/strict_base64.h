#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto::detail {

// Standard base64 (RFC 4648 alphabet) with "=" padding to a multiple of 4 characters.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The strict reverse: every character in the alphabet, padding only at the end and only as much
// as the last group needs, no bits set beyond the last byte. On failure answers nothing and sets
// `error` to "illegal base64 data at input byte N", N being the offset where decoding failed.
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text, std::string& error);

}  // namespace crypto::detail
