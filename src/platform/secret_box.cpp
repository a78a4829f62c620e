/*
 * Seals short strings with libsodium under a key read from disk on each call, and opens them
 * again. Both public calls run ensure_sodium first and load the key through open_key into a
 * KeyHolder, whose destructor wipes it on every return path. Only protect_secret falls back to
 * create_key, which ends in open_key too, so the key used is the one standing under the final
 * name.
 */
#include "platform/secret_box.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::platform {
namespace fs = std::filesystem;

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it leaves scope.
struct KeyHolder {
    Key key{};
    ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

Result<void> ensure_sodium() {
    // The static initialiser runs once even when threads arrive together. sodium_init returns 1 if
    // the library was already set up, so only negative values are failures.
    static const int status = sodium_init();
    if (status < 0) return fail_text("libsodium could not be initialised");
    return {};
}

Result<void> read_key(int fd, const fs::path& path, Key& key) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("secret key file {}: {}", path.string(), std::strerror(errno));
    // These checks use the open descriptor, so they describe the very file that is read below,
    // even if the path is renamed meanwhile.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(key.size())) {
        return fail("secret key file {} is not a key of this user", path.string());
    }
    // Someone widened the permissions: narrow them again rather than refuse the user's own key.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::size_t done = 0;
    // read may deliver fewer bytes than asked, so each pass continues at done; a result of 0 means
    // the file ended early and is an error.
    while (done < key.size()) {
        const ssize_t n = ::read(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("secret key file {}: short read", path.string());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> open_key(const fs::path& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("secret key file {}: {}", path.string(), std::strerror(errno));
    auto r = read_key(fd, path, key);
    ::close(fd);
    return r;
}

// Publishes a fresh key without ever replacing one another thread or process made first.
Result<void> create_key(const fs::path& path, Key& key) {
    // The temporary file sits beside the target because link cannot cross file systems.
    std::string tmpl = path.string() + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return fail("secret key file {}: {}", path.string(), std::strerror(errno));
    Key fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    // A short write counts as failure, and fsync comes before the link so that the final name is
    // not given to unflushed bytes.
    bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    sodium_memzero(fresh.data(), fresh.size());
    if (!ok) {
        ::unlink(name.data());
        return fail("secret key file {}: could not be written", path.string());
    }
    // Unlike rename, link fails with EEXIST when the name is taken. That case is no error here:
    // the loser of the race drops its own key and reads the winner's. errno is saved because
    // unlink may overwrite it.
    const int linked = ::link(name.data(), path.c_str());
    const int link_errno = errno;
    ::unlink(name.data());
    if (linked != 0 && link_errno != EEXIST) {
        return fail("secret key file {}: {}", path.string(), std::strerror(link_errno));
    }
    return open_key(path, key);
}

}  // namespace

bool is_protected_secret(std::string_view text) { return text.starts_with(kSecretBoxPrefix); }

Result<std::string> protect_secret(std::string_view plain, const fs::path& key_file) {
    if (auto r = ensure_sodium(); !r) return std::unexpected(r.error());
    KeyHolder k;
    auto opened = open_key(key_file, k.key);
    if (!opened) {
        std::error_code ec;
        // A key file that exists but cannot be used reports its error and is not replaced, since
        // texts sealed earlier depend on it. symlink_status also sees a dangling link as existing.
        if (fs::exists(fs::symlink_status(key_file, ec))) return std::unexpected(opened.error());
        if (auto made = create_key(key_file, k.key); !made) return std::unexpected(made.error());
    }
    // Layout is nonce (24), MAC (16), ciphertext: a 5-byte secret gives 45 bytes, or 60 base64
    // characters. The nonce is fresh on each call, so equal secrets give different texts.
    std::vector<unsigned char> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), blob.data(), k.key.data());
    std::string b64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), blob.data(), blob.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which is cut off here.
    b64.resize(std::strlen(b64.c_str()));
    return std::string(kSecretBoxPrefix) + b64;
}

Result<std::string> unprotect_secret(std::string_view protected_text, const fs::path& key_file) {
    if (auto r = ensure_sodium(); !r) return std::unexpected(r.error());
    if (!is_protected_secret(protected_text)) return fail_text("not a protected secret");
    const std::string_view b64 = protected_text.substr(kSecretBoxPrefix.size());
    std::vector<unsigned char> blob(b64.size());
    std::size_t len = 0;
    if (sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return fail_text("protected secret is damaged");
    }
    KeyHolder k;
    if (auto r = open_key(key_file, k.key); !r) return std::unexpected(r.error());
    // The length check above guarantees at least 40 bytes, so neither subtraction can wrap;
    // exactly 40 yields an empty string.
    const std::size_t box_len = len - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), blob.data() + crypto_secretbox_NONCEBYTES,
                                   box_len, blob.data(), k.key.data()) != 0) {
        return fail_text("protected secret does not open with this user's key");
    }
    return plain;
}

}  // namespace qm::platform
