/*
 * Turns text into search tokens in one left-to-right pass. Each position is decoded to a code
 * point, which starts a word, may start an ideograph pair, or is skipped. Bad bytes decode to a
 * value in neither class, so the main loop needs no error path.
 */
#include "db/fts_tokens.hpp"

#include <cstdint>

namespace qm::db {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;
    std::size_t size;
};

// One code point at `at`; an ill-formed sequence decodes as one invalid byte.
Decoded decode_at(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t size = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; a lower result is an overlong form and is
    // refused. C1 81 would give 0x41, below 0x80.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        size = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        size = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        size = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    // Size 1 steps over the lead byte alone, so a valid character right after a cut-off sequence
    // is still read.
    if (at + size > s.size()) return {kInvalid, 1};
    for (std::size_t i = 1; i < size; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, size};
}

bool is_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_word(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string fts_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    auto start_token = [&] {
        if (!out.empty()) out.push_back(' ');
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded here = decode_at(text, i);
        if (is_ideograph(here.cp)) {
            if (i + here.size < text.size()) {
                const Decoded next = decode_at(text, i + here.size);
                if (is_ideograph(next.cp)) {
                    start_token();
                    out.append(text.substr(i, here.size + next.size));
                }
            }
            // Moves one ideograph even after a pair, so its second half opens the next: 山水画 gives
            // 山水 and 水画.
            i += here.size;
        } else if (is_word(here.cp)) {
            start_token();
            // Bytes from 0x80 up are not word characters, so raw bytes can be tested here without
            // decoding.
            while (i < text.size() && is_word(static_cast<unsigned char>(text[i]))) {
                char c = text[i++];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                out.push_back(c);
            }
        } else {
            i += here.size;
        }
    }
    return out;
}

}  // namespace qm::db
