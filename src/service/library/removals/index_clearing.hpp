// index_clearing: taking photos out of the library index without touching their files: the
// whole index, every photo below one source folder (the folder settings remove a folder), or
// the repeated rows of one photo.
// Photos that leave with a folder or an exclusion are announced (photo_removal_notice) and the
// folder's removal note (removal_journal) is cleared once they are out; the whole index cleared
// is the UI's own act. clear_all_index and delete_dir_index hold the indexing permit (the embed
// task lock) for their run, so no indexing run, vector backfill or automatic indexing writes
// meanwhile; while one holds it they refuse with a busy error instead of waiting. Rows and vectors go through the library facade (one transaction for
// the rows, crash-safe against vec.f16). Blocks its thread: call it from a blocking job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "core/config.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/error.hpp"

namespace qm::service {

struct IndexPlaces {
    db::PhotoLibrary& library;
    db::LibraryDatabase* database;  // null: not open yet
    std::filesystem::path checkpoint;
    const media::ThumbnailLayout& thumbnails;
    std::filesystem::path config_dir;
};
IndexPlaces app_index_places();  // the process's library, data folder and settings

// Every photo row and vector; the embed checkpoint goes too, and IndexState is published
// cleared. Source folders, their statuses, exclusions and per-photo tables stay. Answers the
// former row count.
Result<std::uint64_t> clear_all_index(const IndexPlaces& places);
// The photos below `dir` (its key form and "/"; case kept) that no other source folder of the
// settings still holds (nested folders share photos), their thumbnails and cache entries, then
// the folder's status row and exclusions. Answers the photos removed.
Result<std::uint64_t> delete_dir_index(const IndexPlaces& places, std::string_view dir);
// The photos below any of `areas` (key form and "/") that no source folder of `config` holds,
// `leaving` (a folder on its way out) aside: taken out of the index with their caches, as a
// removed folder's are. Answers them as stored.
Result<std::vector<std::string>> remove_unheld_photos(const IndexPlaces& places, std::span<const std::string> areas,
                                                      const AppConfig& config, std::string_view leaving = {});
// The start-up end of a folder removal or exclusion that a kill cut short (noted in the
// removal_journal, the settings saved, the photos not yet out): the photos below the noted
// folders that no source folder of the settings holds go, as a removed folder's do, and the note
// is cleared. Nothing else goes: a photo outside every source folder that no removal noted (the
// settings reset, restored or edited by hand) keeps its row, tags, ratings and albums. Unreadable
// settings remove nothing and keep the note (not_ready). Answers the photos removed.
Result<std::vector<std::string>> finish_noted_removals(const IndexPlaces& places);
// How many photos no source folder of `config` holds (none of them is removed).
Result<std::uint64_t> count_photos_outside_sources(const IndexPlaces& places, const AppConfig& config);
// The rows that repeat a photo already in the library (one photo, one row): answers how many went.
Result<std::uint64_t> dedup_photo_records(db::PhotoLibrary& library);

}  // namespace qm::service
