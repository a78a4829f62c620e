/*
 * Pins how the update feed's texts are read: the order of versions, the rewriting of dates, and
 * the choice of a package from the JSON. The first two tests take version and date handling alone.
 * The last one shows them at work inside parse_update_feed, where the date comes out rewritten and
 * a version that is not a semantic version makes the whole feed fail.
 */
#include <gtest/gtest.h>

#include "service/updates/update_feed.hpp"

using namespace qm::service;

TEST(UpdateFeed, SemanticVersionOrder) {
    // Each is lower than the next.
    const char* ordered[] = {"0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta", "0.1.0-beta.2",
                             "0.1.0-beta.11", "0.1.0-rc.1", "0.1.0", "0.1.1", "0.2.0", "0.10.0", "1.0.0"};
    // Compares neighbours in both directions, so a comparison that is not symmetric fails too.
    // Pairs such as beta.2 and beta.11, or 0.2.0 and 0.10.0, would come out reversed if numbers
    // were compared as text.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_TRUE(compare_semver(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(compare_semver(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // A leading v is accepted and build metadata has no say in the order, so these two are equal.
    EXPECT_TRUE(compare_semver(*parse_semver("v1.2.3+build.7"), *parse_semver("1.2.3")) == 0);
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1..3", "-1.2.3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // Pre-release and build identifiers: [0-9A-Za-z-], never empty; a numeric pre-release
    // identifier has no leading zero (else rc.01 would sort after rc.1, an update to itself).
    struct Case { const char* text; bool valid; };
    // The zero rule is for purely numeric pre-release identifiers: 0a contains a letter and
    // passes, and build.007 passes because build identifiers are exempt. Letters outside ASCII are
    // refused in both places.
    const Case identifiers[] = {
        {"1.0.0-rc.01", false},      {"1.0.0-rc.0", true},          {"1.0.0-0a", true},
        {"1.0.0-rc 1", false},       {"1.0.0-rc.1\n", false},      {"1.0.0-rc..1", false},
        {"1.0.0-x-y.-", true},       {"1.0.0-rc.1+build.007", true}, {"1.0.0+", false},
        {"1.0.0+build..1", false},   {"1.0.0+b\xC3\xA9", false},  {"1.0.0-\xCE\xB2", false},
    };
    for (const auto& c : identifiers) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(UpdateFeed, DateText) {
    // The hour loses its leading zero, a fraction is present even when the input has none, and the
    // offset gains seconds. Trailing zeros shrink, so .000 becomes .0. The clock time is not
    // converted: 18:30 at +08:00 stays 18:30. Z and -00:00 both end as +00:00:00.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"2025-03-01T08:05:09Z", "2025-03-01 8:05:09.0 +00:00:00"},
                 {"2025-11-20T18:30:00.25+08:00", "2025-11-20 18:30:00.25 +08:00:00"},
                 {"2025-11-20T00:00:00.123456789-05:30", "2025-11-20 0:00:00.123456789 -05:30:00"},
                 {"2025-11-20T10:00:00.000-00:00", "2025-11-20 10:00:00.0 +00:00:00"}};
    for (const auto& c : cases) {
        auto text = update_date_text(c.in);
        ASSERT_TRUE(text) << c.in << ": " << text.error().message;
        EXPECT_EQ(*text, c.out);
    }
    // In turn: no time, no offset, month 13, a point without digits, an offset without its colon,
    // and ten fractional digits where nine are still accepted.
    for (const char* bad : {"2025-03-01", "2025-03-01T08:05:09", "2025-13-01T08:05:09Z", "2025-03-01T08:05:09.Z",
                            "2025-03-01T08:05:09+0800", "2025-03-01T08:05:09.1234567890Z"})
        EXPECT_FALSE(update_date_text(bad)) << bad;
}

TEST(UpdateFeed, ThePlatformsEntryOrTheTopLevelPackage) {
    // The Windows entry stands first, so simply taking the first platform would show up in the url
    // and signature below.
    auto both = parse_update_feed(R"({"version":"1.2.0","notes":"<b>new</b>","pub_date":"2025-03-01T08:05:09Z",
        "platforms":{"windows-x86_64":{"url":"https://w","signature":"sw"},
                     "linux-x86_64":{"url":"https://l","signature":"sl"}}})");
    ASSERT_TRUE(both) << both.error().message;
    EXPECT_EQ(both->version, "1.2.0");
    EXPECT_EQ(both->notes, "<b>new</b>");
    EXPECT_EQ(both->date, "2025-03-01 8:05:09.0 +00:00:00");
    EXPECT_EQ(both->url, "https://l");
    EXPECT_EQ(both->signature, "sl");
    // With no platforms object the top-level url and signature are used, and absent notes and date
    // stay nullopt instead of becoming empty texts.
    auto flat = parse_update_feed(R"({"version":"1.2.0","url":"https://f","signature":"s"})");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->notes, std::nullopt);
    EXPECT_EQ(flat->date, std::nullopt);
    EXPECT_EQ(flat->url, "https://f");
    // Beyond broken JSON, these cover an array at the top, a missing version, an unusable version,
    // platforms without a Linux entry and no top-level package to fall back on, and a package
    // without a signature.
    for (const char* bad : {"not json", "[]", R"({"url":"https://f","signature":"s"})",
                            R"({"version":"x","url":"https://f","signature":"s"})",
                            R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                            R"({"version":"1.0.0","url":"https://f"})"})
        EXPECT_FALSE(parse_update_feed(bad)) << bad;
}
