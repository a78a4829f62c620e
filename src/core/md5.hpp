// md5: the RFC 1321 digest, for cache file names derived from photo paths (not for security).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::core {

std::array<std::uint8_t, 16> md5(std::string_view bytes);
std::string md5_hex(std::string_view bytes);  // 32 lower-case hex digits

}  // namespace qm::core
