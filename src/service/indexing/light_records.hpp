// light_records: photo rows written from the file alone, ahead of their vectors: path, key,
// modification time, file size, content fingerprint, capture metadata and pixel size, has_embedding false. A pass
// stores such a row for every listed photo that the library does not hold, or holds with another
// modification time (its metadata is then rewritten and its vector is to be redone by the
// vector backfill; what was made from its old bytes is forgotten before the row is written, so
// the backfill never decodes the old thumbnail). Up to four workers share one pending batch written every 500 rows through
// the library facade (a pass that starts before the library is open waits for it); blur scores
// that the run's thumbnails left waiting for these rows are stored after the write. The pass
// keeps nothing after it returns; it blocks its thread until its workers are done.
// Thumbnail generation starts a pass each time a run has collected its photo paths
// (spawn_light_record_task); the rows' vectors come later from the vector backfill.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/photo_types.hpp"
#include "platform/error.hpp"

namespace qm::service {

inline constexpr std::size_t kLightBatch = 500;
inline constexpr unsigned kLightWorkers = 4;

struct LightRecordStore {
    std::function<Result<std::unordered_map<std::string, double>>()> load_mtime_map;
    std::function<Result<void>(std::span<const db::PhotoRecord>)> write_batch;
    // Rows about to be rewritten because their files changed (changed_photos); empty: nothing.
    std::function<Result<void>(std::span<const std::string>)> forget_changed;
};
// The library facade, waited for (120 s at most, as an automatic batch does) while it is not open yet.
LightRecordStore app_light_record_store();

// The light row of one photo file; nothing when its metadata cannot be read or its time is not
// after 1970.
std::optional<db::PhotoRecord> light_record_for(const std::string& path);

// The number of rows stored; 0 (and a warning) when the known-path map cannot be read. An error
// when a worker ended abnormally (what the other workers stored stays stored).
Result<std::uint64_t> ensure_light_records(std::vector<std::string> paths, const LightRecordStore& store);
Result<std::uint64_t> ensure_light_records(std::vector<std::string> paths);

// The light-record task of a thumbnail generation run: one pass over the run's paths on the
// runtime's blocking pool, detached; a failed pass logs "[Thumbnail] ensure_light_records 失败: {}".
// `done` (tests) sees the pass's outcome after that.
void spawn_light_record_task(std::vector<std::string> paths);
void spawn_light_record_task(std::vector<std::string> paths, LightRecordStore store,
                             std::function<void(const Result<std::uint64_t>&)> done);

}  // namespace qm::service
