/*
 * Carries out the start-up clean-up of files left in the settings and data folders. The forms
 * without arguments look up the real database and folders and forward to the overloads that do the
 * work on whatever they are given. File system calls take an error_code, and a step that fails
 * ends in a log line instead of an error for the caller.
 */
#include "db/legacy_import.hpp"

#include <system_error>

#include "core/log/logger.hpp"
#include "db/source_rows.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"
#include "records/bridge_store_records.hpp"

namespace qm::db {
namespace {

// The targets these lines have always carried; log filters select them by name.
constexpr std::string_view kMigrationLog = "quillmere_lib::ml::relational_db";
constexpr std::string_view kVectorLog = "quillmere_lib::ml::vector_db";

}  // namespace

void migrate_sources_json() { migrate_sources_json(read_db(), platform::config_dir()); }

void migrate_sources_json(LibraryDatabase* db, const std::filesystem::path& config_dir) {
    const auto path = config_dir / "sources.json";
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // A missing file is the normal state once the import has run, so it returns without a log
    // line.
    if (ec || !std::filesystem::exists(path, ec)) return;
    // Tested after the file check, so a closed database is only reported when there is something
    // to import.
    if (db == nullptr) {
        log::warn(kMigrationLog, "[Migration] read_db not ready, skip sources.json migration");
        return;
    }
    auto text = platform::read_file(path);
    if (!text) {
        log::warn(kMigrationLog, "[Migration] Failed to read {}: {}", path.string(), text.error().message);
        return;
    }
    auto parsed = parse_source_statuses(*text);
    if (!parsed) {
        log::warn(kMigrationLog, "[Migration] Failed to parse sources.json: {}", parsed.error().message);
        return;
    }
    for (const auto& [dir, s] : parsed->sources) {
        SourceStatusUpsert row{s.status, s.total, s.indexed, s.thumbnails, s.last_scan_at, s.stopped_manually,
                               s.error ? std::optional<std::string_view>(*s.error) : std::nullopt, s.skipped_non_utf8};
        // A directory that cannot be stored is logged and the loop goes on with the others.
        if (auto done = upsert_source_status(*db, dir, row); !done)
            log::warn(kMigrationLog, "[Migration] Failed to import source {}: {}", dir, done.error().message);
    }
    // Deleting the file is what makes the import happen once, so it comes after the rows are
    // written. If it fails, the next start finds the file and upserts the same directories again.
    std::filesystem::remove(path, ec);
    if (ec) {
        log::warn(kMigrationLog, "[Migration] Failed to delete {}: {}", path.string(), ec.message());
        return;
    }
    log::info(kMigrationLog, "[Migration] Migrated {} source dirs from sources.json to SQLite", parsed->sources.size());
}

void remove_legacy_vector_files() { remove_legacy_vector_files(platform::app_data_dir()); }

void remove_legacy_vector_files(const std::filesystem::path& data_dir) {
    std::error_code ec;
    const auto lance = data_dir / "photo_db.lance";
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and is removed; exists on the plain path would follow it and report nothing.
    if (std::filesystem::exists(std::filesystem::symlink_status(lance, ec))) {
        std::filesystem::remove_all(lance, ec);
        if (ec)
            log::warn(kVectorLog, "[VectorDb] 清理旧 LanceDB 数据目录失败: {}: {}", lance.string(), ec.message());
        else
            log::info(kVectorLog, "[VectorDb] 已清理旧 LanceDB 数据目录: {}", lance.string());
    }
    for (const char* name : {"photo_db.vector_index_broken", "photo_db.embed_checkpoint"}) {
        const auto file = data_dir / name;
        ec.clear();
        // Either side file may be absent on its own, so a missing one only skips to the next name.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
        std::filesystem::remove(file, ec);
        if (ec)
            log::warn(kVectorLog, "[VectorDb] 清理遗留文件失败: {}: {}", file.string(), ec.message());
        else
            log::info(kVectorLog, "[VectorDb] 已清理遗留文件: {}", file.string());
    }
}

}  // namespace qm::db
