// legacy_import: the two start-up steps that move a library of an earlier release forward.
// migrate_sources_json imports the settings folder's sources.json into source_dirs once and then
// deletes it (kept when the database is not open or the file cannot be read or parsed, so a later
// start retries); remove_legacy_vector_files deletes the old vector database folder and its two
// side files. Both only log; neither fails.
#pragma once

#include <filesystem>

#include "db/sql/library_database.hpp"

namespace qm::db {

// On read_db and the settings folder.
void migrate_sources_json();
void migrate_sources_json(LibraryDatabase* db, const std::filesystem::path& config_dir);

// In the application data folder.
void remove_legacy_vector_files();
void remove_legacy_vector_files(const std::filesystem::path& data_dir);

}  // namespace qm::db
