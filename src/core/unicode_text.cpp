/*
 * Walks UTF-8 text by code point with ICU's macros to trim or split it at white space, and
 * lower-cases it through ICU's UTF-16 string. Trimming and splitting return views into the
 * caller's text, which must outlive them; lower-casing returns a new string.
 */
#include "core/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qm::core {

std::string_view trim_unicode_whitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macros take 32-bit offsets, so only the first INT32_MAX bytes are looked at.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, n, c);
        // A negative c marks an invalid sequence. begin moves only past confirmed white space, so
        // the byte that stops the loop stays in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::vector<std::string_view> runs;
    // Start of the open run, or -1 between runs. For "a  b" the runs are bytes 0 to 1 and 3 to 4;
    // the last has no space after it and is added behind the loop.
    std::int32_t run = -1;
    for (std::int32_t at = 0; at < n;) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(s, next, n, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && run >= 0) {
            runs.push_back(text.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(at - run)));
            run = -1;
        } else if (!space && run < 0) {
            run = at;
        }
        at = next;
    }
    if (run >= 0) runs.push_back(text.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(n - run)));
    return runs;
}

}  // namespace qm::core

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace qm::core {

std::string lower_unicode(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the machine's language. The byte length can
    // change: "İ" takes 2 bytes, its lower-case form 3.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace qm::core
