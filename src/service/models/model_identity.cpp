/*
 * Hashes an encoder file and compares the result with the model recorded in the photo library. A
 * load enters at vectors_to_remake_after_load, which passes the shared library and the open
 * database to check_vector_model; that gets the identity from encoder_identity, where a matching
 * cache entry saves reading the file. The cache and the library's recorded model are separate:
 * losing the first costs a new hash, while a difference in the second has vectors made again.
 */
#include "service/models/model_identity.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/log/logger.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::service::model_identity";
// The encoder file last hashed: "<size> <mtime ns> <sha256 hex>" and its path on the next line.
constexpr std::string_view kHashCacheKey = "vectors.image_model_file";
constexpr std::size_t kReadChunk = 1u << 20;

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

Result<FileStamp> stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(ErrorCode::not_found, "读取模型文件信息失败: {}", file.string());
    // Seconds and nanoseconds join into one integer, so 2 s and 5 ns give 2000000005, and a
    // rewrite within the same second can still show.
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<std::string> sha256_of_file(const std::filesystem::path& file) {
    static std::once_flag once;
    std::call_once(once, [] { (void)sodium_init(); });
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) return fail(ErrorCode::io, "打开模型文件失败: {}", file.string());
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(kReadChunk);
    while (true) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (got > 0) crypto_hash_sha256_update(&state, buffer.data(), got);
        // A short read means end of file or an error, and only ferror tells them apart. A file of
        // exactly 2 MiB takes a third read that returns 0, which ends the loop without an update.
        if (got < buffer.size()) {
            if (std::ferror(in.get())) return fail(ErrorCode::io, "读取模型文件失败: {}", file.string());
            break;
        }
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    // Two characters for each of the 32 digest bytes and the closing NUL: 65 in all.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return std::string(hex.data());
}

std::string cache_entry(const std::filesystem::path& file, const FileStamp& stamp, std::string_view hash) {
    return fmt::format("{} {} {}\n{}", stamp.size, stamp.mtime_ns, hash, file.string());
}

}  // namespace

Result<std::string> encoder_identity(db::LibraryDatabase& db, const std::filesystem::path& encoder) {
    auto stamp = stamp_of(encoder);
    if (!stamp) return std::unexpected(stamp.error());
    // A failed cache read counts as a miss, so the file is hashed instead of the load failing.
    if (auto cached = db.get_kv(kHashCacheKey); cached && cached->has_value()) {
        const std::string& entry = **cached;
        const std::string head = fmt::format("{} {} ", stamp->size, stamp->mtime_ns);
        const auto line_end = entry.find('\n');
        // Size, time and path must all match. For size 1000 and time 5 the head is "1000 5 ", 7
        // characters, and the hash is what stands between it and the line break. The trailing
        // space keeps time 5 from matching 57.
        if (line_end != std::string::npos && entry.starts_with(head) && entry.substr(line_end + 1) == encoder.string())
            return entry.substr(head.size(), line_end - head.size());
    }
    auto hash = sha256_of_file(encoder);
    if (!hash) return hash;
    // A file that changed while it was read is hashed again at the next load.
    if (auto after = stamp_of(encoder); after && after->size == stamp->size && after->mtime_ns == stamp->mtime_ns) {
        // The hash is still good when storing it fails; the next call just has to compute it
        // again.
        if (auto stored = db.set_kv(kHashCacheKey, cache_entry(encoder, *stamp, *hash)); !stored)
            log::warn(kLog, "[ModelId] 记录模型文件摘要失败: {}", stored.error().message);
    }
    return hash;
}

Result<VectorModelOutcome> check_vector_model(db::PhotoLibrary& library, db::LibraryDatabase& db,
                                              const std::filesystem::path& encoder) {
    auto identity = encoder_identity(db, encoder);
    if (!identity) return std::unexpected(identity.error());
    auto recorded = library.vector_model();
    if (!recorded) return std::unexpected(recorded.error());
    if (!recorded->has_value()) {
        if (auto stored = library.record_vector_model(*identity); !stored) return std::unexpected(stored.error());
        return VectorModelOutcome{VectorModelCheck::recorded, 0};
    }
    if (**recorded == *identity) return VectorModelOutcome{VectorModelCheck::same, 0};
    // The marked count comes from the library, and an error here reaches the caller in place of an
    // outcome.
    auto marked = library.remake_vectors(*identity);
    if (!marked) return std::unexpected(marked.error());
    return VectorModelOutcome{VectorModelCheck::changed, *marked};
}

bool vectors_to_remake_after_load(const std::filesystem::path& encoder) {
    db::LibraryDatabase* rdb = db::read_db();
    if (rdb == nullptr) {
        log::warn(kLog, "[ModelId] 照片库未打开，跳过模型身份检查");
        return false;
    }
    auto outcome = check_vector_model(db::PhotoLibrary::shared(), *rdb, encoder);
    if (!outcome) {
        log::warn(kLog, "[ModelId] 模型身份检查失败: {}", outcome.error().message);
        return false;
    }
    switch (outcome->check) {
        case VectorModelCheck::recorded: log::info(kLog, "[ModelId] 已记录当前图像模型"); return false;
        // An unchanged model can still answer true: the library is asked whether it is still
        // remaking vectors, so that work is not dropped after the load that found the change.
        case VectorModelCheck::same: return db::PhotoLibrary::shared().remaking_vectors();
        case VectorModelCheck::changed:
            log::info(kLog, "[ModelId] 图像模型已更换，{} 张照片的向量将重新生成", outcome->marked);
            return outcome->marked > 0;
    }
    return false;
}

}  // namespace qm::service
