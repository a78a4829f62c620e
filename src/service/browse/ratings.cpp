/*
 * Lets a rating through to the database layer only after the database is known to exist and the
 * paths are found among the indexed photos.
 */
#include "service/browse/ratings.hpp"

#include "db/rating_rows.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

namespace {
constexpr std::string_view kNoRatingsDatabase = "数据库未初始化";
}

Result<void> set_photo_rating(db::LibraryDatabase* db, std::string_view path, std::uint32_t rating) {
    if (db == nullptr) return fail_text(std::string(kNoRatingsDatabase));
    if (!is_indexed_photo(db, std::string(path))) return fail(ErrorCode::invalid_argument, "not a photo of the library");
    return db::set_rating(*db, path, rating);
}

Result<void> batch_set_photo_rating(db::LibraryDatabase* db, std::span<const std::string> paths, std::uint32_t rating) {
    if (db == nullptr) return fail_text(std::string(kNoRatingsDatabase));
    // The whole list is checked before the single write. Items count from 0, so a bad third path
    // is reported as item 2.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!is_indexed_photo(db, paths[i]))
            return fail(ErrorCode::invalid_argument, "item {} is not a photo of the library", i);
    }
    return db::batch_set_rating(*db, paths, rating);
}

}  // namespace qm::service
