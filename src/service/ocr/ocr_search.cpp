/*
 * Serves stored text lines, keyword search, clearing, and the reading of a single photo on
 * request. The database pointer goes through open_db, which turns null into a not_ready error, and
 * a failed lookup ends the request with its error. Search gets candidate paths from the database,
 * loads their lines and picks one line to show per photo. Confidences are rounded only in what is
 * returned; filtering and storing use the raw values.
 */
#include "service/ocr/ocr_search.hpp"

#include <algorithm>
#include <cmath>

#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "db/ocr_queries.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_listing.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_hub.hpp"
#include "service/models/model_files.hpp"

namespace qm::service {
namespace {

constexpr const char* kLog = "quillmere_lib::service::ocr_search";

Result<db::LibraryDatabase*> open_db(db::LibraryDatabase* db) {
    if (!db) return fail(ErrorCode::not_ready, "DB 未初始化");
    return db;
}

std::vector<TextLine> rounded(std::vector<TextLine> lines) {
    for (auto& l : lines) l.confidence = round_confidence(l.confidence);
    return lines;
}

bool confident(const TextLine& line) { return db::ocr_line_searchable(line.confidence); }

// The line a hit shows; ASCII letters match in any case ("world" finds "Hello World"). One
// word: the first confident line holding it. Several words: every word must stand in some
// confident line (any order); the hit shows the first line holding them all, else the first
// holding any.
const TextLine* matched_line(const std::vector<TextLine>& lines, std::string_view key,
                             const std::vector<std::string_view>& words) {
    // A key that splits into no words is also looked for whole.
    if (words.size() <= 1) {
        for (const auto& line : lines)
            if (confident(line) && db::line_holds_word(line.text, key, true)) return &line;
        return nullptr;
    }
    const TextLine* all = nullptr;
    const TextLine* any = nullptr;
    // Tracks words across lines. For "red bus" over the lines "red car" and "blue bus", both words
    // end up seen, no line holds both, and the hit shows "red car".
    std::vector<bool> seen(words.size(), false);
    for (const auto& line : lines) {
        if (!confident(line)) continue;
        bool holds_all = true;
        // Runs through every word even after a miss, since a later word on this line must still be
        // marked as seen.
        for (std::size_t i = 0; i < words.size(); ++i) {
            const bool holds = db::line_holds_word(line.text, words[i], true);
            seen[i] = seen[i] || holds;
            holds_all = holds_all && holds;
            if (holds && !any) any = &line;
        }
        if (holds_all && !all) all = &line;
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) return nullptr;
    return all ? all : any;
}

}  // namespace

// Two decimals: 0.876 becomes 0.88.
float round_confidence(float c) { return std::round(c * 100.f) / 100.f; }

Result<std::vector<TextLine>> get_photo_texts(db::LibraryDatabase* db, std::string_view path) {
    auto d = open_db(db);
    if (!d) return std::unexpected(d.error());
    auto lines = db::get_photo_text_lines(**d, path);
    if (!lines) return std::unexpected(lines.error());
    return rounded(std::move(*lines));
}

Result<std::vector<OcrTextHit>> search_by_text(db::LibraryDatabase* db, std::string_view keyword) {
    const std::string_view key = core::trim_unicode_whitespace(keyword);
    // Checked before the database, so a blank keyword gives no hits even when the pointer is null.
    if (key.empty()) return std::vector<OcrTextHit>{};
    auto d = open_db(db);
    if (!d) return std::unexpected(d.error());
    // The cap limits candidate paths, not hits: one that matched_line rejects is not replaced, so
    // fewer hits than the cap can come back.
    auto paths = db::search_ocr_line_paths(**d, key, kOcrSearchCap);
    if (!paths) return std::unexpected(paths.error());
    auto texts = db::get_texts_for_paths(**d, *paths);
    if (!texts) return std::unexpected(texts.error());
    const std::vector<std::string_view> words = db::ocr_query_words(key);
    std::vector<OcrTextHit> hits;
    // Walks the paths rather than the map, which keeps the hits in the order the database query
    // gave.
    for (const auto& path : *paths) {
        const auto it = texts->find(path);
        if (it == texts->end()) continue;
        if (const TextLine* line = matched_line(it->second, key, words))
            hits.push_back({path, line->text, round_confidence(line->confidence)});
    }
    log::info(kLog, "[OcrSearch] keyword={:?} hits={} cap={}", std::string(key), hits.size(), kOcrSearchCap);
    return hits;
}

Result<std::int64_t> clear_ocr_data(db::LibraryDatabase* db) {
    auto d = open_db(db);
    if (!d) return std::unexpected(d.error());
    // One transaction for both tables, so the index never keeps rows for lines already gone.
    auto n = db::clear_ocr_texts(**d);
    if (!n) return fail("清空 OCR 文字失败: {}", n.error().message);
    log::info(kLog, "[OcrSearch] 已清空 OCR 文字数据，涉及 {} 张照片，可重新提取", *n);
    return *n;
}

Result<std::vector<TextLine>> extract_ocr_on_demand(db::LibraryDatabase* db, std::string_view path,
                                                    const OnDemandDeps& deps) {
    auto d = open_db(db);
    if (!d) return std::unexpected(d.error());
    // Mended: the shell's scope decides before any file or row is looked at.
    if (deps.check_scope) {
        if (auto inside = deps.check_scope(path); !inside) return std::unexpected(inside.error());
    }
    auto stored = db::get_photo_text_lines(**d, path);
    if (!stored) return std::unexpected(stored.error());
    // A photo that the backfill found to be without text has one empty line stored, so it counts
    // as stored here and is not read again.
    if (!stored->empty()) return rounded(std::move(*stored));
    const auto dir = deps.model_dir ? deps.model_dir() : ocr_model_dir();
    const ocr::TextRecogniser& recogniser = ocr::text_recogniser();
    if (auto ready = recogniser.prepare(dir); !ready) return std::unexpected(ready.error());
    // Gives an empty list where a backfill batch would fail with not_ready.
    if (!recogniser.ready()) return std::vector<TextLine>{};
    recogniser.start(dir);
    auto lines = recogniser.recognise(path);
    if (!lines) return fail("OCR 提取失败: {}", lines.error().message);
    // An empty result is not stored, so the next request for this photo reads it again.
    if (!lines->empty()) {
        // Mended: a path inside the scope that is no library photo is read but not stored.
        const std::string key(path);
        // A failed lookup counts as no library photo: nothing is stored, and the lines are still
        // returned.
        auto meta = db::get_photo_meta_by_paths(**d, std::span<const std::string>(&key, 1));
        // The write's outcome is dropped on purpose of the return value: the caller gets the text
        // just read even if storing it fails. Storing comes before the rounding below, which moves
        // the lines out.
        if (meta && !meta->empty()) (void)db::replace_photo_texts(**d, path, *lines);
    }
    return rounded(std::move(*lines));
}

}  // namespace qm::service
