#include "service/browse/ratings.hpp"

#include "db/rating_rows.hpp"

namespace qm::service {

namespace {
constexpr std::string_view kNoRatingsDatabase = "数据库未初始化";
}

Result<void> set_photo_rating(db::LibraryDatabase* db, std::string_view path, std::uint32_t rating) {
    if (db == nullptr) return fail_text(std::string(kNoRatingsDatabase));
    return db::set_rating(*db, path, rating);
}

Result<void> batch_set_photo_rating(db::LibraryDatabase* db, std::span<const std::string> paths, std::uint32_t rating) {
    if (db == nullptr) return fail_text(std::string(kNoRatingsDatabase));
    return db::batch_set_rating(*db, paths, rating);
}

}  // namespace qm::service
