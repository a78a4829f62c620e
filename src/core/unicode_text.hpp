// unicode_text: small Unicode helpers on UTF-8 text that several layers share (query texts,
// vocabulary lines, recognised-text keywords, suggestion prefixes).
#pragma once

#include <string_view>
#include <vector>

namespace qm::core {

// The text without leading and trailing Unicode white space (the White_Space property, so
// U+3000 and U+00A0 count). Text that is not valid UTF-8 stops the trim at the first invalid
// byte from either end.
std::string_view trim_unicode_whitespace(std::string_view text);
// The runs of the text between Unicode white space, in order; none for a blank text. Bytes that
// are not valid UTF-8 belong to the run they stand in.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace qm::core

#include <string>

namespace qm::core {

// Full Unicode lower-casing (root locale), so "ISBN" and "isbn" match and "İ" grows a dot.
std::string lower_unicode(std::string_view text);

}  // namespace qm::core
