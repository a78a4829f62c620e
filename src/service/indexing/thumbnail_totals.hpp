// thumbnail_totals: the photo total that thumbnail progress is shown against, and the photo
// files of the configured source folders for thumbnail generation runs.
// - disk_photo_total adopts the largest of three counts: the recorded totals of the configured
//   folders' source statuses, the live vector rows and the library's photo rows. A source that
//   cannot be read counts 0. The adopted value is kept in LAST_DISK_PHOTO_TOTAL (the thumbnail
//   cache's size limit follows it).
// - list_source_photo_files walks the configured folders with the indexer's discovery rules and
//   lists each photo once: a source folder inside another is walked twice, its photos are not
//   listed twice (a thumbnail run counted and made them twice).
// Both block their thread (database and folder reads): run them on blocking threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/path_rules.hpp"

namespace qm::service {

std::atomic<std::uint64_t>& last_disk_photo_total();  // LAST_DISK_PHOTO_TOTAL

std::uint64_t disk_photo_total();
std::vector<std::string> list_source_photo_files();
std::vector<std::string> list_source_photo_files(const std::vector<std::string>& folders,
                                                 const core::ExclusionMap& excluded);

}  // namespace qm::service
