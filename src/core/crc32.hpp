// crc32: the CRC-32 of ZIP files (IEEE 802.3, reflected polynomial 0xEDB88320).
//     std::uint32_t c = crc32_update(0, bytes);  c = crc32_update(c, more);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::core {

inline constexpr std::array<std::uint32_t, 256> kCrc32Table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

// Continues a CRC over more bytes; start with 0.
constexpr std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> bytes) {
    crc = ~crc;
    for (std::byte b : bytes) crc = kCrc32Table[(crc ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace qm::core
