/*
 * Seals texts with a key kept in a file and opens them again. Sealing creates the key file if
 * there is none, while opening needs the one the text was sealed with and fails after a change to
 * the text. Both are expected to leave the file readable and writable by its owner alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/secret_box.hpp"
#include "common/config_temp_dir.hpp"

using namespace qm::platform;

TEST(SecretBox, ProtectsAndOpens) {
    TempDir dir;
    const auto key = dir / "config.key";
    for (std::string plain : {std::string("sk-test-123"), std::string(), std::string("密钥\n\"x\"")}) {
        auto sealed = protect_secret(plain, key);
        ASSERT_TRUE(sealed) << sealed.error().message;
        EXPECT_TRUE(is_protected_secret(*sealed));
        // An empty text is found at position 0 of whatever string is searched, so the check would
        // fail without meaning anything.
        if (!plain.empty()) {
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
        auto opened = unprotect_secret(*sealed, key);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(*opened, plain);
    }
    EXPECT_NE(*protect_secret("same", key), *protect_secret("same", key)) << "fresh nonce each time";
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

TEST(SecretBox, RefusesWhatDoesNotOpen) {
    TempDir dir;
    const auto key = dir / "config.key";
    auto sealed = protect_secret("sk-test-123", key);
    ASSERT_TRUE(sealed);

    std::string tampered = *sealed;
    // Base64 ends in at most two padding characters, so the third from the end is always data.
    // Choosing between A and B makes sure the character really changes.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unprotect_secret(tampered, key)) << "changed text";
    EXPECT_FALSE(unprotect_secret(std::string(kSecretBoxPrefix) + "!!!", key)) << "bad base64";
    EXPECT_FALSE(unprotect_secret("sk-plain", key)) << "not protected";

    TempDir other;
    EXPECT_FALSE(unprotect_secret(*sealed, other / "config.key")) << "missing key file";
    EXPECT_FALSE(std::filesystem::exists(other / "config.key")) << "opening never creates a key";
    ASSERT_TRUE(protect_secret("x", other / "config.key"));
    EXPECT_FALSE(unprotect_secret(*sealed, other / "config.key")) << "another user's key";
}

TEST(SecretBox, KeyFileKeepsItsPermissionsNarrow) {
    TempDir dir;
    const auto key = dir / "config.key";
    auto sealed = protect_secret("s", key);
    ASSERT_TRUE(sealed);
    ::chmod(key.c_str(), 0644);
    EXPECT_TRUE(unprotect_secret(*sealed, key));
    struct stat st {};
    ::stat(key.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Five bytes cannot be the 32-byte key. Writing a new key over the file would make everything
    // sealed with the old one impossible to open.
    write_text(key, "short");
    EXPECT_FALSE(protect_secret("s", key)) << "a damaged key file is refused, never replaced";
    EXPECT_EQ(read_text(key), "short");
}
