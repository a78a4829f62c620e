/*
 * Turns pasted base64 text into a temporary file and gives its path to the similar-image search,
 * whose answer is returned unchanged. Size and format are settled in memory first, so refused
 * input never reaches the disk. From the moment the file exists, a guard object owns its removal.
 * The vector diagnostics stand apart and read a single snapshot of the store.
 */
#include "service/browse/pasted_image.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "core/vector_math.hpp"
#include "db/vec/vec_snapshot.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/data_dirs.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";
// Base64 of the largest accepted image: anything longer cannot decode to an accepted size.
constexpr std::uint64_t kMaxBase64Length = (kPastedImageMaxBytes + 2) / 3 * 4;

// The length test comes first so that memcmp stays inside the data; input too short for the
// signature is simply no match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view lead, std::size_t at = 0) {
    if (bytes.size() < at + lead.size()) return false;
    return std::memcmp(bytes.data() + at, lead.data(), lead.size()) == 0;
}

// Removes the file when the search is over, whichever way it ends.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// write may take fewer bytes than asked, so each round goes on from done, and a call interrupted
// by a signal is repeated.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_text(std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<std::string> pasted_image_extension(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    // The sv suffix keeps zero bytes inside a signature. As a plain C string, one that starts with
    // a zero byte would have length 0 and match every input.
    if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "png";
    if (starts_with(b, "\xFF\xD8\xFF"sv)) return "jpg";
    if (starts_with(b, "GIF89a"sv) || starts_with(b, "GIF87a"sv)) return "gif";
    // RIFF is a container shared with other formats, and bytes 4 to 7 hold a size, so the kind is
    // read at offset 8.
    if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "webp";
    if (starts_with(b, "MM\x00\x2A"sv) || starts_with(b, "II\x2A\x00"sv)) return "png";
    if (starts_with(b, "DDS "sv)) return "png";
    if (starts_with(b, "BM"sv)) return "bmp";
    if (starts_with(b, "\x00\x00\x01\x00"sv)) return "png";
    if (starts_with(b, "#?RADIANCE"sv)) return "png";
    if (starts_with(b, "\x00\x00"sv) && starts_with(b, "ftypavif"sv, 4)) return "png";
    if (starts_with(b, "\x76\x2F\x31\x01"sv)) return "png";
    if (starts_with(b, "qoif"sv)) return "png";
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "png";
    if (starts_with(b, "farbfeld"sv)) return "png";
    return fail_text("无法识别图片格式: The image format could not be determined");
}

std::filesystem::path pasted_image_dir() { return platform::app_data_dir() / "paste"; }

Result<SearchPage> similar_from_base64(const SimilarSearchDeps& deps, std::string_view data,
                                       std::optional<std::uint64_t> top_k, std::optional<std::uint64_t> page_size,
                                       const std::filesystem::path& dir) {
    // Trimmed first, so blanks around the paste neither count towards the length nor reach the
    // decoder.
    const std::string_view text = core::trim_unicode_whitespace(data);
    if (text.size() > kMaxBase64Length) return fail_text("图片过大（>32MB），请换一张");
    auto bytes = ml::base64_decode(text);
    if (!bytes) return fail("base64 decode failed: {}", bytes.error().message);
    if (bytes->empty()) return fail_text("图片数据为空");
    // Still needed after the length test: the longest text let through, 44739244 characters, can
    // decode to 33554433 bytes, one above the maximum.
    if (bytes->size() > kPastedImageMaxBytes) return fail_text("图片过大（>32MB），请换一张");
    auto ext = pasted_image_extension(*bytes);
    if (!ext) return std::unexpected(ext.error());

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("写入临时文件失败: {}", ec.message());
    ::chmod(dir.c_str(), 0700);
    // A clock set before 1970 gives a negative count, which is raised to 0.
    const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    // mkstemps overwrites the six X in place, so name is the real path only after that call.
    std::string name = (dir / fmt::format("quillmere_paste_{}_XXXXXX.{}", ms, *ext)).string();
    // mkstemps: O_CREAT | O_EXCL, mode 0600, so nobody else's file or link is ever written.
    const int fd = ::mkstemps(name.data(), static_cast<int>(ext->size() + 1));
    // The suffix length given above covers the dot too: 4 for "png", 5 for "webp". The X must
    // stand directly before it.
    if (fd < 0) return fail("写入临时文件失败: {}", std::strerror(errno));
    // Set up once the name is final and before the first write, so that a half-written file is
    // removed as well.
    RemoveOnExit remove{name};
    auto written = write_all(fd, *bytes);
    // Closed before either result is looked at, so a failed write does not leak the descriptor;
    // close itself can report a late write error.
    const bool closed = ::close(fd) == 0;
    if (!written) return fail("写入临时文件失败: {}", written.error().message);
    if (!closed) return fail("写入临时文件失败: {}", std::strerror(errno));
    log::info(kLog, "[Similar] external image saved to {} ({} bytes)", name, bytes->size());
    // The guard runs after this call has returned, so the file exists for the whole search.
    return similar_images_page(deps, name, top_k, page_size);
}

Result<std::string> debug_path_match(const db::VecStore* store, const std::string& path) {
    log::info(kLog, "[Debug] debug_path_match: {}", path);
    if (store == nullptr) return fail_text("VecStore 未初始化");
    const auto snapshot = store->current_snapshot();
    // No snapshot and an unknown path end in the same message.
    auto values = snapshot ? snapshot->vector_for_path(path) : std::nullopt;
    if (!values) return fail("path 不在 vec.f16 中: {}", path);
    float dot = 0;
    if (snapshot->rows() > 0) {
        const auto first = snapshot->row_values(0);
        // The shortest of the three lengths keeps both spans inside their data.
        const std::size_t n = std::min<std::size_t>({snapshot->dim(), values->size(), first.size()});
        dot = core::dot(std::span<const float>(*values).first(n), std::span<const float>(first).first(n));
    }
    // The cos value is a plain dot product, equal to the cosine when both vectors have length 1;
    // norm shows the length of this one.
    return fmt::format("dim={} norm={:.4f} cos(first_row)={:.4f}", values->size(), core::l2_norm(*values), dot);
}

}  // namespace qm::service
