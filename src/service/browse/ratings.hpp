// ratings: the star rating of one photo or of a selection (0 clears, above 5 is stored as 5).
// A rating names a photo of the library (a photo row, by its path exactly): any other text is
// refused as invalid_argument before anything is stored, a batch as a whole.
// A batch is one transaction: on any failure no photo of it keeps the new rating.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

// "数据库未初始化" when db is null; a path that is no library photo: invalid_argument (the text
// says which, for the caller to name its argument); otherwise the database's text.
Result<void> set_photo_rating(db::LibraryDatabase* db, std::string_view path, std::uint32_t rating);
Result<void> batch_set_photo_rating(db::LibraryDatabase* db, std::span<const std::string> paths, std::uint32_t rating);

}  // namespace qm::service
