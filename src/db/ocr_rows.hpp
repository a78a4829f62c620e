// ocr_rows: the recognised text of photos, one photo_texts row per distinct line and one
// photo_texts_fts row per photo whose lines give a search token. Writers replace all rows of a
// photo at once inside one transaction, so both tables always tell the same result; readers page
// the photos still without text, count, clear, and fetch the lines of many photos.
// Paths are taken as given: a path without a photos row is stored like any other.
// text_index_delete_sql is the one way to remove photos' full-text rows by path.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::db {

using PhotoTexts = std::pair<std::string, std::vector<TextLine>>;

// The condition that keeps a text row's `column` (an SQL expression naming its path) to library
// photos, for the readers of photo_texts and photo_texts_fts: text outlives its photo row when a
// source folder is removed or a deletion is cut short after the photo rows, and a reader must
// never hand on a path that is not in the library. A macro so that statements stay literals.
#define QM_OCR_IN_LIBRARY(column) " AND EXISTS (SELECT 1 FROM photos WHERE photos.path = " column ")"

// Lines read with a confidence under 0.5 (the usual floor of this recognition pipeline; a lone
// character in a flower's petals scores 0.14) are stored and listed, but never searched,
// suggested or taken as evidence by the taggers. A confidence of 0 is none known: the column's
// default for lines stored without one (older libraries) and what an unreadable score is stored
// as; the recogniser itself never scores a line 0. Such lines stay searchable, as they were.
// `column` names a line's confidence.
#define QM_OCR_CONFIDENT(column) " AND (ifnull(" column ", 0) = 0 OR " column " >= 0.5)"
inline constexpr float kOcrConfidenceFloor = 0.5f;  // the same floor, for lines already read
// The floor's test for a line already read (a NaN counts as no confidence known).
inline bool ocr_line_searchable(float confidence) {
    return !(confidence > 0.f && confidence < kOcrConfidenceFloor);
}

// The statement that deletes the full-text rows of the paths bound to `placeholders` ("?1", or
// "?,?,?" for three). It finds them through the index on their path, so that one photo's rows
// cost a lookup rather than a read of the whole index.
std::string text_index_delete_sql(std::string_view placeholders);

// An empty list of lines removes the photo's text. A second line with a text already given is
// dropped (the first confidence stays); a NaN confidence is stored as 0.
Result<void> replace_photo_texts(LibraryDatabase& db, std::string_view path, std::span<const TextLine> lines);
// What a batch write did, for a caller that keeps the library's count of photos with text
// without reading it again: the change in that count, and the connection's write stamp just
// before and just after the batch (an empty batch gives zeros and touches nothing).
struct TextBatchWrite {
    std::int64_t library_photos_with_text = 0;
    std::int64_t stamp_before = 0;
    std::int64_t stamp_after = 0;
};
// Every photo of the batch or none of them.
Result<TextBatchWrite> replace_photo_texts_batch(LibraryDatabase& db, std::span<const PhotoTexts> photos);
// The number of rows every writer of the library has inserted, changed or deleted so far: two
// equal stamps mean that nothing was written in between (the library has one connection).
Result<std::int64_t> library_write_stamp(LibraryDatabase& db);

// Empties both tables in one transaction; gives the number of photos that had text (0 when that
// count cannot be read).
Result<std::int64_t> clear_ocr_texts(LibraryDatabase& db);
Result<std::int64_t> count_ocr_photos(LibraryDatabase& db);
// Library photos (photos rows) with at least one photo_texts row; text of paths no longer in
// the library does not count.
Result<std::int64_t> count_library_ocr_photos(LibraryDatabase& db);

// Path to its non-empty texts read with confidence, for the whole library: paths without a
// photos row are left out.
Result<std::unordered_map<std::string, std::vector<std::string>>> get_all_ocr_texts(LibraryDatabase& db);

// One page of a pass through the paths with stored text, in path order from the first path past
// `after` (at most `limit` paths, a negative limit counts as 0): the text of each path of the
// page that has no photos row and that `keep` does not claim is removed from both tables, in
// one transaction that checks the photo row again. A page holds the lock for its own paths only.
struct OrphanTextPage {
    std::string last;            // the page's last path; empty: no path past `after`
    std::int64_t paths = 0;      // on the page; fewer than `limit`: the pass is over
    std::int64_t forgotten = 0;
};
Result<OrphanTextPage> forget_orphan_texts_page(LibraryDatabase& db, std::string_view after, std::int64_t limit,
                                                const std::function<bool(std::string_view path)>& keep);

// Photos without any photo_texts row (a photo whose lines were all empty has one), by path.
// A negative limit counts as 0.
Result<std::vector<std::string>> paths_without_ocr(LibraryDatabase& db, std::int64_t limit, std::int64_t offset);
// The same, from the first path past `after` on, without an offset to walk: the next photos of
// a pass through the library in path order.
Result<std::vector<std::string>> paths_without_ocr_after(LibraryDatabase& db, std::string_view after,
                                                          std::int64_t limit);

// The lines of each given path that has any; paths without lines are absent from the map.
Result<std::unordered_map<std::string, std::vector<TextLine>>> get_texts_for_paths(LibraryDatabase& db,
                                                                                   std::span<const std::string> paths);

}  // namespace qm::db
