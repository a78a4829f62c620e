/*
 * Checks how text becomes search tokens: words are lower-cased, runs of ideographs become
 * overlapping pairs, and everything else only separates.
 */
#include "db/fts_tokens.hpp"

#include <gtest/gtest.h>

TEST(FtsTokens, Table) {
    struct Case {
        const char* text;
        const char* tokens;
        const char* why;
    };
    // The literal "ab\xFF\xFE" "cd" is split because a hex escape takes every hex digit after it,
    // and would swallow the c and d. The extension B row holds two four-byte characters, which
    // make one pair.
    const Case cases[] = {
        {"发票金额 ABC123", "发票 票金 金额 abc123", "overlapping bigrams, lower-cased word"},
        {"A中B", "a b", "a lone ideograph gives nothing"},
        {"中", "", "single ideograph"},
        {"", "", "empty text"},
        {"X1-Y2", "x1 y2", "punctuation separates"},
        {"2024年", "2024", "trailing lone ideograph dropped"},
        {"café", "caf", "accented letters separate"},
        {"一二三四", "一二 二三 三四", "four ideographs, three tokens"},
        {"ひらがな 한국 １２", "", "kana, hangul, full-width digits"},
        {"\xF0\xA0\x80\x80\xF0\xA0\x80\x81", "\xF0\xA0\x80\x80\xF0\xA0\x80\x81", "extension B ideographs"},
        {"ab\xFF\xFE" "cd", "ab cd", "invalid bytes only separate"},
        {"\xE4\xB8", "", "truncated sequence at the end"},
        {"  Hello,  WORLD  ", "hello world", "one space between tokens"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::db::fts_tokens(c.text), c.tokens) << c.why;
}
