#pragma once

#include <cstdint>
#include <span>

namespace crypto {

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF), the check value at the head of every stored-secret block. Its table is a constant
// made at compile time, so concurrent first uses need no guard. [any-thread] Pure.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace crypto
