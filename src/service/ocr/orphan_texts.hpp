// orphan_texts: forgetting the recognised text of photos the library no longer holds and that
// lie under none of its source folders (a folder the user removed). Text under a source folder
// stays although its photo row is gone: clearing the index keeps it for the photos' return,
// and a drive that is away comes back. A call goes through a bounded stretch of the paths with
// text, so that repeated calls make a pass through all of them at a bounded cost each.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

struct OrphanTextSweep {
    std::uint64_t forgotten = 0;  // photos whose text was forgotten
    std::string next;             // where the next call goes on; empty: the pass is over
};
// From the first path with text past `from` (empty: the first), at most about `max_paths`
// paths. No source folder forgets nothing: a folder list that is empty says too little to give
// up text that costs hours to recognise again.
Result<OrphanTextSweep> forget_texts_outside_source_folders(db::LibraryDatabase& db,
                                                           std::span<const std::string> source_folders,
                                                           std::string_view from, std::uint64_t max_paths);

}  // namespace qm::service
