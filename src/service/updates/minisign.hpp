// minisign: the signature check of update packages. Keys and signatures are minisign's files
// (Ed25519; "Ed" signs the bytes, "ED" their BLAKE2b-512 hash). A package passes only when the
// signature's key id is the key's, the signature holds, and the global signature over the
// signature and its trusted comment holds too (so the comment cannot be swapped).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qm::service {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// The key line, the two-line key file, or that file in Base64 (the form a build carries).
Result<MinisignKey> parse_minisign_key(std::string_view text);
// `signature`: the .minisig file's text, or that text in Base64 (the feed's form).
Result<void> verify_minisign(std::string_view package, std::string_view signature, const MinisignKey& key);

// Standard Base64 (line feeds and blanks ignored); nothing on a malformed text.
Result<std::string> decode_base64(std::string_view text);

}  // namespace qm::service
