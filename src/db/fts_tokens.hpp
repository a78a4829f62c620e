// fts_tokens: the token text stored in photo_texts_fts.content and made of every text query, so
// both meet on the same words. Runs of ASCII letters and digits become lower-case words;
// adjacent CJK ideographs become overlapping two-character words (a lone ideograph gives
// nothing); every other character only separates. Tokens are joined by one space.
// Bytes that are not valid UTF-8 count as separators. Pure; cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace qm::db {

std::string fts_tokens(std::string_view text);

}  // namespace qm::db
