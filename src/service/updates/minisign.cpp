/*
 * Decodes minisign keys and signatures and checks a package held in memory against them. Both
 * entry points first bring their input to plain text lines, unwrapping Base64 where needed, then
 * cut the decoded lines at fixed offsets. parse_minisign_key yields the key that verify_minisign
 * takes, and both lean on decode_base64. Nothing is kept between calls but the one-time libsodium
 * start.
 */
#include "service/updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace qm::service {
namespace {

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sodium_init(); });
}

// The views point into the caller's text, which must outlive them. Empty lines are dropped, so
// "a\r\n\nb\n" gives "a" and "b", and a trailing line feed does not upset the exact line counts
// checked below.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool has_comment_lines(std::string_view text) { return text.starts_with("untrusted comment:"); }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    init_sodium();
    // Four characters carry three bytes, and the extra 3 covers a partial group: 56 characters get
    // 45 bytes of room for the 42 they can hold.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium stops at the first foreign character and still succeeds, so end
    // has to be compared with the end of the text to reject trailing junk.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \r\n\t", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail_text("not valid Base64");
    out.resize(len);
    return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    std::string file(text);
    if (!has_comment_lines(file) && file.find('\n') == std::string::npos) {
        // A whole key file in Base64 decodes to its comment line; a bare key line does not.
        if (auto decoded = decode_base64(file); decoded && has_comment_lines(*decoded)) file = *decoded;
    }
    auto lines = lines_of(file);
    if (!lines.empty() && has_comment_lines(lines.front())) lines.erase(lines.begin());
    if (lines.size() != 1) return fail_text("the public key is not a minisign key");
    auto raw = decode_base64(lines.front());
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key; the size is tested first so
    // that the fixed offsets below stay in range.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail_text("the public key is not a minisign key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

Result<void> verify_minisign(std::string_view package, std::string_view signature, const MinisignKey& key) {
    init_sodium();
    std::string file(signature);
    if (!has_comment_lines(file)) {
        auto decoded = decode_base64(file);
        if (!decoded) return fail_text("the signature is not a minisign signature");
        file = *decoded;
    }
    const auto lines = lines_of(file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !has_comment_lines(lines[0]) || !lines[2].starts_with(kTrusted))
        return fail_text("the signature is not a minisign signature");
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return fail_text("the signature is not a minisign signature");
    const bool prehashed = sig->compare(0, 2, "ED") == 0;
    if (!prehashed && sig->compare(0, 2, "Ed") != 0) return fail_text("unsupported signature algorithm");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return fail_text("the signature was made with a different key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int bad = 0;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                           nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.public_key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(package.data()),
                                          package.size(), key.public_key.data());
    }
    if (bad != 0) return fail_text("signature verification failed");
    const auto comment = lines[2].substr(kTrusted.size());
    // The signed message is the 64 raw signature bytes, without algorithm and key id, followed by
    // the comment without its 17-character prefix: a comment of "v1" makes 66 bytes.
    std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), 64);
    signed_comment += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.public_key.data()) != 0)
        return fail_text("the trusted comment's signature does not verify");
    return {};
}

}  // namespace qm::service
