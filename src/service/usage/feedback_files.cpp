/*
 * Checks, stores, lists and clears feedback messages, one JSON file per message. A submission
 * passes check_feedback before the disk is touched, is written whole to a temp file, and then gets
 * its final name through a hard link. Listing reads the folder back, drops what does not decode
 * and sorts by the timestamp inside the records. The folder itself holds all the state: it is
 * created by the first submission and removed again by clearing.
 */
#include "service/usage/feedback_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log/logger.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "quillmere_lib::feedback";
// Suffixes 0 to 1000 are tried, so one second has room for 1001 names.
constexpr int kMaxSuffix = 1000;

FeedbackCategory category_of(std::string_view word) {
    if (word == "question") return FeedbackCategory::question;
    if (word == "suggestion") return FeedbackCategory::suggestion;
    return FeedbackCategory::bug;
}

std::string_view log_name(FeedbackCategory c) {
    switch (c) {
        case FeedbackCategory::question: return "Question";
        case FeedbackCategory::suggestion: return "Suggestion";
        default: return "Bug";
    }
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but counts
// as 1, a Chinese character three bytes and also 1.
std::size_t char_count(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cast matters: where char is signed, the bytes of non-ASCII text are negative and would all
// compare below 0x20.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A screenshot is what it says: the image's bytes under its own type, nothing else stored.
Result<void> check_screenshot(std::string_view url) {
    // The limit counts the URL's text, prefix included, and comes first so that an oversized
    // string is never decoded.
    if (url.size() > kFeedbackMaxScreenshotBytes)
        return fail(ErrorCode::invalid_argument, "参数 screenshot 过大（{} 字节，最多 {} 字节）", url.size(),
                    kFeedbackMaxScreenshotBytes);
    struct Kind { std::string_view prefix, magic; };
    static constexpr Kind kinds[] = {{"data:image/png;base64,", "\x89PNG\r\n\x1a\n"},
                                     {"data:image/jpeg;base64,", "\xFF\xD8\xFF"}};
    // The prefix settles the kind; after a match the other kind is not tried, so JPEG bytes under
    // a PNG prefix are refused.
    for (const auto& k : kinds) {
        if (!url.starts_with(k.prefix)) continue;
        auto bytes = ml::base64_decode(url.substr(k.prefix.size()));
        if (!bytes) return fail(ErrorCode::invalid_argument, "参数 screenshot 的 base64 无效: {}", bytes.error().message);
        // The min keeps the view inside a decoded buffer shorter than the signature; such a short
        // head then compares unequal and is refused.
        const std::string_view head(reinterpret_cast<const char*>(bytes->data()), std::min(bytes->size(), k.magic.size()));
        if (head != k.magic) return fail(ErrorCode::invalid_argument, "参数 screenshot 的内容不是它声明的图片格式");
        return {};
    }
    return fail(ErrorCode::invalid_argument, "参数 screenshot 必须是 PNG 或 JPEG 图片的 data: URL");
}

}  // namespace

// The message is limited in characters, so Chinese text gets the same room as English; the version
// is limited in bytes.
Result<void> check_feedback(const FeedbackIn& in) {
    if (const std::size_t n = char_count(in.message); n > kFeedbackMaxMessageChars)
        return fail(ErrorCode::invalid_argument, "参数 message 过长（{} 个字符，最多 {} 个）", n, kFeedbackMaxMessageChars);
    if (in.app_version.size() > kFeedbackMaxVersionBytes || has_control(in.app_version))
        return fail(ErrorCode::invalid_argument, "参数 appVersion 不是版本号（最多 {} 字节，不含控制字符）",
                    kFeedbackMaxVersionBytes);
    if (in.screenshot) return check_screenshot(*in.screenshot);
    return {};
}

fs::path feedback_dir() { return platform::app_data_dir() / "feedback"; }

// now_s ends up both in the record's timestamp and in the file name.
Result<fs::path> submit_feedback(const fs::path& dir, const FeedbackIn& in, std::int64_t now_s) {
    if (auto ok = check_feedback(in); !ok) return std::unexpected(ok.error());
    const Feedback record{category_of(in.category), in.message, in.screenshot, in.app_version, "linux", now_s};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create feedback dir: {}", ec.message());
    const std::string text = feedback_file_text(record);
    // The whole text in a hidden temp file of the folder, flushed, so that a feedback name only
    // ever names a whole file: a kill or a full disk half way leaves at most this temp file.
    auto pending = platform::write_temp_file(platform::temp_template_beside(dir / "feedback.json"), text);
    if (!pending) return fail("Failed to write feedback file: {}", pending.error().message);
    const auto drop_pending = [&] { ::unlink(pending->c_str()); };
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        const auto name = suffix == 0 ? fmt::format("feedback_{}.json", now_s)
                                      : fmt::format("feedback_{}_{}.json", now_s, suffix);
        const auto path = dir / name;
        // A link never replaces: a name taken by an earlier feedback moves on to the next suffix.
        if (::link(pending->c_str(), path.c_str()) != 0) {
            if (errno == EEXIST) continue;
            // The text is taken before drop_pending, because unlink may overwrite errno.
            const std::string why = std::strerror(errno);
            drop_pending();
            return fail("Failed to write feedback file: {}", why);
        }
        // Both names point to the same file by now, so removing the temp name leaves the feedback
        // in place.
        drop_pending();
        platform::sync_folder(dir);  // the new name is durable only once the folder is flushed
        log::info(kLog, "[Feedback] Saved feedback to {} (category={}, message_len={})", path.string(),
                  log_name(record.category), record.message.size());
        return path;
    }
    drop_pending();
    return fail_text("Failed to write feedback file: too many feedback files in one second");
}

Result<std::vector<Feedback>> list_feedback(const fs::path& dir) {
    std::error_code ec;
    // A folder not made yet is no error, just an empty list.
    if (!fs::exists(dir, ec)) return std::vector<Feedback>{};
    fs::directory_iterator it(dir, ec);
    if (ec) return fail("Failed to read feedback dir: {}", ec.message());
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        const auto name = p.filename().string();
        const auto dot = name.rfind('.');
        // A leading dot alone does not start an extension, so ".json" is passed over while
        // "a.json" is taken.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        files.push_back(p);
    }
    // Later names first, so that of two in one second the "_1" one (the later) leads.
    std::sort(files.begin(), files.end(), std::greater<>());
    std::vector<Feedback> out;
    for (const auto& p : files) {
        auto text = platform::read_file(p);  // a folder named like a file fails here and is skipped
        if (!text) continue;
        if (auto f = decode_feedback(*text)) out.push_back(std::move(*f));
    }
    // Has to be stable: records with equal timestamps keep the name order set above.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
    return out;
}

Result<void> clear_feedback(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    // Removes the folder too; the next submit_feedback creates it again.
    fs::remove_all(dir, ec);
    if (ec) return fail("Failed to clear feedback dir: {}", ec.message());
    log::info(kLog, "[Feedback] Cleared all feedback records");
    return {};
}

}  // namespace qm::service
