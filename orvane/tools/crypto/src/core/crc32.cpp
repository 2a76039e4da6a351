/*
 * Computes a reflected CRC-32 one byte at a time through a 256-entry table that is built at
 * compile time.
 */
#include "crypto/crc32.h"

#include <array>

namespace crypto {
namespace {

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> table = makeTable();
static_assert(table[1] == 0x77073096u && table[255] == 0x2D02EF8Du);

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
    // Starting from all ones lets leading zero bytes change the result. Empty input skips the loop
    // and gives ~0xFFFFFFFF, which is 0.
    std::uint32_t value = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes)
        value = table[(value ^ byte) & 0xFFu] ^ (value >> 8);
    return ~value;
}

}  // namespace crypto
