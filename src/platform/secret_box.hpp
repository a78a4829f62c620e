// secret_box: keeps short user secrets (the chat provider's api_key) out of stored files in
// the clear. libsodium secretbox (XSalsa20-Poly1305) under a per-user 32-byte key file with
// mode 0600, created on first protect. The protected text is
// "qm-secretbox:v1:" followed by base64(nonce || box). Thread-safe; secrets are never logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qm::platform {

inline constexpr std::string_view kSecretBoxPrefix = "qm-secretbox:v1:";

bool is_protected_secret(std::string_view text);

// Creates the key file when missing; fails rather than ever returning the plain text.
Result<std::string> protect_secret(std::string_view plain, const std::filesystem::path& key_file);

// Fails when the key file is missing or differs, or the text was changed.
Result<std::string> unprotect_secret(std::string_view protected_text, const std::filesystem::path& key_file);

}  // namespace qm::platform
