/*
 * Turns a list of paths into a short cache key: hash_of joins them into one message, and
 * siphash13_zero_key mixes it eight bytes at a time. Path order changes the key, so the list must
 * be sorted first.
 */
#include "service/cleanup/scope_key.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace qm::service {
namespace {

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Gives the same word on any byte order; n must not pass 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < n; ++k) m |= std::uint64_t{p[k]} << (8 * k);
    return m;
}

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes) {
    SipState s;  // the key is zero, so the initial words are the constants themselves
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) s.compress(load_le(p + k, 8));
    // The 0 to 7 bytes left share a word with the length modulo 256: 10 bytes give one full word,
    // then 2 bytes with 10 in the top byte.
    const std::uint64_t last = load_le(p + k, n - k) | (static_cast<std::uint64_t>(n & 0xFF) << 56);
    s.compress(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string hash_of(std::span<const std::string> paths) {
    std::string message;
    for (const auto& p : paths) {
        message += p;
        // Without it, "ab", "c" and "a", "bc" would hash alike.
        message += '\xFF';
    }
    return fmt::format("scope:{:016x}:{}", siphash13_zero_key(message), paths.size());
}

}  // namespace qm::service
