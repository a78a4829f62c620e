// schema: the layout of photo_db.sqlite as 20 numbered migration scripts. Version N's script
// brings a file from version N-1 to N; the file's PRAGMA user_version names the last applied.
// Steps only add (tables, columns, indexes) apart from three small data repairs (13, 14, 16).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qm::db {

struct Migration {
    std::int32_t version;
    std::string_view script;
};

inline constexpr std::int32_t kSchemaVersion = 20;

// Versions 1..20, ascending.
std::span<const Migration> schema_migrations();

}  // namespace qm::db
