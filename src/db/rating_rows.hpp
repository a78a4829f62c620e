// rating_rows: star ratings in photos.rating (0 = none, 1..5 stars; larger values are stored as 5).
// A path without a photo row changes nothing and is no error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/library_database.hpp"

namespace qm::db {

// Error: "set_rating 失败: {}".
Result<void> set_rating(LibraryDatabase& db, std::string_view path, std::uint32_t rating);
// One transaction for the whole list (all or nothing); an empty list touches nothing.
// Errors: "batch_set_rating 事务开启失败|预编译失败|失败|提交失败: {}".
Result<void> batch_set_rating(LibraryDatabase& db, std::span<const std::string> paths, std::uint32_t rating);

}  // namespace qm::db
