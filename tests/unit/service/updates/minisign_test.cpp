/*
 * Checks that minisign public keys are parsed from several text forms and that package signatures
 * are accepted or refused for the right reason. Each test first turns a key text into a
 * MinisignKey with parse_minisign_key; the signature tests then pass that key, the package bytes
 * and a signature text to verify_minisign. The signatures cover the exact bytes of kPackage and
 * belong to kKeyA, so changing either constant means signing again.
 */
#include <gtest/gtest.h>

#include "service/updates/minisign.hpp"

using namespace qm::service;

namespace {

// Test-only keys and signatures made with Debian's minisign over kPackage.
constexpr std::string_view kPackage = "package bytes\n";
constexpr std::string_view kKeyA = "untrusted comment: minisign public key 40D67FFF41BB1E0A\nRWQKHrtB/3/WQJec3QFgMJN2wHtMajk8i+T8L/ZZ+XPR0I8kppNzxDir\n";
constexpr std::string_view kKeyB = "untrusted comment: minisign public key 6ABADD612356AF37\nRWQ3r1YjYd26angs+/C2zhyhPYp+ZWeJmuzPg0cKUdOEIssLz9bVrZuf\n";
// Four lines: an unsigned comment, the signature of the package, the trusted comment, and a second
// signature that covers the trusted comment. The second one is what makes an edited comment
// detectable.
constexpr std::string_view kPrehashed = "untrusted comment: signature from minisign secret key\nRUQKHrtB/3/WQECybNAGSv9gJBbfYSw8D01KTxpP3ZnITwNLdzSHbQj8sOKF5eTPMXRwgMrzI2SAYivmMjA6OkHHIcoSNrypQQ4=\ntrusted comment: quillmere 9.9.9\nqkFwi0Aj+l7f3DfOpisbpYD3BvQwxhfvQAAZDYL8r1X9KWKBFH7AFIws7Nc/TBQXMrW5HeUS8Vv2rIzad8j2BA==\n";
constexpr std::string_view kLegacy = "untrusted comment: signature from minisign secret key\nRWQKHrtB/3/WQBQqszcZilykQxL/hWAIXtiQUUTOP/qbywYWarmfnQtcgLugXB6gNjOaBh0fnMZBhvdkUQz6U/SShmZraRviWA8=\ntrusted comment: timestamp:1797462512\tfile:pkg\ntycxDhrhJpZYEJ7dSVNL9N52/dwoYDENjRhyGvfFNkPifcWeDM1AzXhDrMX8cl0HhP1GNsy5nqbAynpdgZFSCQ==\n";

// Encodes three bytes as four characters. The casts to unsigned char matter: a negative char would
// be sign-extended and spill into the bits of its neighbours. Writing the test as i + 2 < size()
// avoids the wrap-around that size() - 2 would have on short input.
std::string base64(std::string_view s) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
    }
    // Zero, one or two bytes are left here, and zero needs no padding. One byte gives two
    // characters and "==": "M" is 0x4D, so the indexes are 19 and 16 and the result is "TQ==".
    if (i + 1 == s.size()) {
        const unsigned v = (unsigned char)s[i] << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == s.size()) {
        const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Changes the first occurrence only. The text must contain from, since otherwise find gives npos
// and replace throws std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string s(text);
    s.replace(s.find(from), from.size(), to);
    return s;
}

}  // namespace

TEST(Minisign, KeyForms) {
    auto file = parse_minisign_key(kKeyA);
    auto encoded = parse_minisign_key(base64(kKeyA));
    // Starts after the comment line, leaving the bare key line with its line feed still at the
    // end.
    auto line = parse_minisign_key(kKeyA.substr(kKeyA.find('\n') + 1));
    ASSERT_TRUE(file && encoded && line);
    EXPECT_EQ(file->public_key, encoded->public_key);
    EXPECT_EQ(file->key_id, line->key_id);
    // kKeyA has 113 bytes, a line of 56 and one of 57, which makes 38 groups of four characters.
    EXPECT_EQ(base64(kKeyA).size(), 152u);  // the build's form
    for (std::string_view bad : {std::string_view(""), std::string_view("RWQ"), std::string_view("untrusted comment: x\nnot base64!")})
        EXPECT_FALSE(parse_minisign_key(bad)) << bad;
}

TEST(Minisign, GoodSignaturesInBothFormsAndEncodings) {
    const auto key = *parse_minisign_key(kKeyA);
    EXPECT_TRUE(verify_minisign(kPackage, kPrehashed, key));
    EXPECT_TRUE(verify_minisign(kPackage, base64(kPrehashed), key));
    EXPECT_TRUE(verify_minisign(kPackage, kLegacy, key));
}

TEST(Minisign, Refusals) {
    const auto a = *parse_minisign_key(kKeyA);
    const auto b = *parse_minisign_key(kKeyB);
    // Each row spoils one input and keeps the others valid, so the message tells which check
    // refused. The cut at 120 falls inside the signature line: the comment line takes 54
    // characters, leaving 66 of the signature's 100.
    struct Case {
        std::string name;
        std::string package;
        std::string signature;
        const MinisignKey* key;
        std::string error;
    } cases[] = {
        {"other key", std::string(kPackage), std::string(kPrehashed), &b, "the signature was made with a different key"},
        {"changed byte", "package bytez\n", std::string(kPrehashed), &a, "signature verification failed"},
        {"changed legacy", "Package bytes\n", std::string(kLegacy), &a, "signature verification failed"},
        {"swapped comment", std::string(kPackage), replaced(kPrehashed, "quillmere 9.9.9", "quillmere 9.9.8"), &a,
         "the trusted comment's signature does not verify"},
        {"garbage", std::string(kPackage), "bm90IGEgc2lnbmF0dXJl", &a, "the signature is not a minisign signature"},
        {"truncated", std::string(kPackage), std::string(kPrehashed.substr(0, 120)), &a,
         "the signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto r = verify_minisign(c.package, c.signature, *c.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
}
