// ocr_search: the recognised-text service. get_photo_texts lists a photo's stored lines,
// search_by_text finds photos whose stored line contains a keyword (the full-text index
// preselects, a substring test decides, ASCII letters in any case; at most 500 hits), clear_ocr_data empties
// the store, and extract_ocr_on_demand answers a photo's lines from the store or has a worker
// read it (and stores what a library photo yields). Confidences in answers are rounded to two
// decimals; stored ones keep the recogniser's value. Safe from any thread; blocks for the
// database and, on demand, for the worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/command_results.hpp"
#include "records/ocr_worker_lines.hpp"
#include "service/models/model_files.hpp"

namespace qm::service {

inline constexpr std::int64_t kOcrSearchCap = 500;

float round_confidence(float c);  // round(c × 100) / 100, halves away from zero

// "DB 未初始化" when `db` is null (start-up has not opened the library yet).
Result<std::vector<TextLine>> get_photo_texts(db::LibraryDatabase* db, std::string_view path);
Result<std::vector<OcrTextHit>> search_by_text(db::LibraryDatabase* db, std::string_view keyword);
Result<std::int64_t> clear_ocr_data(db::LibraryDatabase* db);

struct OnDemandDeps {
    std::function<Result<void>(std::string_view path)> check_scope;  // the shell's path check
    std::function<std::filesystem::path()> model_dir = ocr_model_dir;
};
// The scope is checked before anything is read: a path outside it is refused with the check's
// error. The photo is read by the process's text recogniser (ocr::text_recogniser()). Lines are
// stored only for a library photo.
Result<std::vector<TextLine>> extract_ocr_on_demand(db::LibraryDatabase* db, std::string_view path,
                                                    const OnDemandDeps& deps);

}  // namespace qm::service
