/*
 * Checks byte by byte whether a photo marked for deletion equals one that stays, and turns the
 * answer into a verdict with a reason in Chinese. verify_dedup_files puts each path through the
 * scope check, looks for a kept path that is the same file, and then lets files_identical compare
 * contents until one kept file matches. A failed stat, open or read becomes text in the verdict,
 * so one bad photo leaves the others checked.
 */
#include "service/cleanup/dedup_verification.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/governor/background_mode.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kSimilarDetail = "视觉相似组（按相似度选择删除）";
constexpr std::string_view kIdenticalDetail = "与保留项逐字节相同";
constexpr std::string_view kSameSizeDetail = "首尾指纹相同但中间内容不同（请人工确认后再删）";
constexpr std::string_view kSizeDetail = "与保留项内容不同（大小已不一致）";
constexpr std::string_view kSameFileReason = "与保留项是同一个文件";

std::string cannot_compare(std::string_view why) {
    return fmt::format("无法读取比对（{}），请人工确认", why);
}

// Closes the descriptor on every return path of files_identical; a failed open leaves -1 and
// nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string sys_error(const std::filesystem::path& p, int err) {
    return fmt::format("{}: {}", p.string(), std::strerror(err));
}

// Fills buf until full or end of file.
Result<std::size_t> fill(int fd, std::vector<unsigned char>& buf, const std::filesystem::path& p) {
    std::size_t got = 0;
    // read may give fewer bytes than asked. Without a full block from both files, equal files
    // could seem to differ in length.
    while (got < buf.size()) {
        const auto n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_text(sys_error(p, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<struct stat> stat_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return fail_text(sys_error(p, errno));
    return st;
}

}  // namespace

// stat follows symbolic links, so a link counts as its target. When either path cannot be examined
// the answer is false, not an error.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto sa = stat_of(a);
    const auto sb = stat_of(b);
    return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

Result<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto sa = stat_of(a);
    if (!sa) return std::unexpected(sa.error());
    const auto sb = stat_of(b);
    if (!sb) return std::unexpected(sb.error());
    if (sa->st_size != sb->st_size) return false;
    Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fa.fd < 0) return fail_text(sys_error(a, errno));
    Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fb.fd < 0) return fail_text(sys_error(b, errno));
    std::vector<unsigned char> ba(kCompareBlock), bb(kCompareBlock);
    // Two equal files of 150,000 bytes are read as 65,536, 65,536 and 18,928 bytes; the fourth
    // fill gives 0 on both sides and answers true.
    for (;;) {
        const auto na = fill(fa.fd, ba, a);
        if (!na) return std::unexpected(na.error());
        const auto nb = fill(fb.fd, bb, b);
        if (!nb) return std::unexpected(nb.error());
        // Catches a file whose length changed after the stat.
        if (*na != *nb) return false;
        if (*na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    }
}

std::vector<DedupVerdict> verify_dedup_files(const std::vector<DedupDeleteIntent>& intents, const ScopeCheck& check) {
    std::vector<DedupVerdict> out;
    const auto in_scope = [&](const std::string& p) -> Result<std::filesystem::path> {
        if (!check) return std::filesystem::path(p);
        return check(p);
    };
    for (const auto& intent : intents) {
        if (intent.group_type != "exact") {
            for (const auto& d : intent.delete_) out.push_back({d, "similar", std::string(kSimilarDetail)});
            continue;
        }
        for (const auto& d : intent.delete_) {
            const auto dp = in_scope(d);
            if (!dp) {
                out.push_back({d, "different", cannot_compare(dp.error().message)});
                continue;
            }
            bool identical = false;
            bool same_size = false;
            bool is_kept_file = false;
            std::optional<std::string> failure;
            // Every kept path first: a later identical copy must not hide that this one is kept.
            std::vector<std::optional<std::filesystem::path>> kept;
            for (const auto& k : intent.keep) {
                auto kp = in_scope(k);
                if (!kp) {
                    failure = kp.error().message;
                    // An empty entry marks a kept path that failed the scope check; the loop goes
                    // on because another kept file may still match.
                    kept.emplace_back();
                    continue;
                }
                // Both tests are needed: hard links share an inode under different names, and
                // canonical paths can agree where a stat fails.
                std::error_code ec, ek;
                const auto rd = std::filesystem::weakly_canonical(*dp, ec);
                const auto rk = std::filesystem::weakly_canonical(*kp, ek);
                if ((!ec && !ek && rd == rk) || same_file(*dp, *kp)) is_kept_file = true;
                kept.emplace_back(std::move(*kp));
            }
            for (const auto& kp : kept) {
                if (is_kept_file) break;
                if (!kp) continue;
                const auto r = files_identical(*dp, *kp);
                if (!r) {
                    failure = r.error().message;
                } else if (*r) {
                    identical = true;
                    break;
                } else {
                    // files_identical does not say why it answered no, so the sizes are read again
                    // to choose the wording.
                    const auto sd = stat_of(*dp);
                    const auto sk = stat_of(*kp);
                    if (sd && sk && sd->st_size == sk->st_size) same_size = true;
                }
            }
            // The order matters. Being the kept file outranks a byte match, and a match with one
            // kept file outranks a failure on another. A failure outranks the size texts, since
            // the file that could not be compared might have been the equal one.
            if (is_kept_file) out.push_back({d, "different", cannot_compare(kSameFileReason)});
            else if (identical) out.push_back({d, "identical", std::string(kIdenticalDetail)});
            else if (failure) out.push_back({d, "different", cannot_compare(*failure)});
            else if (same_size) out.push_back({d, "different", std::string(kSameSizeDetail)});
            else out.push_back({d, "different", std::string(kSizeDetail)});
        }
    }
    return out;
}

std::vector<DedupVerdict> verify_dedup_files_in_background(const std::vector<DedupDeleteIntent>& intents,
                                                           const ScopeCheck& check) {
    std::vector<DedupVerdict> out;
    // The worker uses the arguments and out by reference, which holds because join comes before
    // the return.
    std::thread worker([&] {
        core::enter_background_mode();
        out = verify_dedup_files(intents, check);
    });
    worker.join();
    return out;
}

}  // namespace qm::service
