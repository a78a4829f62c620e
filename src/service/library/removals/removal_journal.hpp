// removal_journal: the folders whose photos the user took out of the library (a source folder
// removed, a sub-folder excluded), noted in the library database before the settings change and
// dropped once the photos are out. A removal that a kill cut short between the two is finished at
// the next start from this note, and only then: photos that merely lie outside today's source
// folders (settings reset, restored from a backup, edited by hand) keep their rows, tags, ratings
// and albums. Folders are kept as given and compared by key (normalize_path); one writer lock
// per process.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

// Adds the folders (already noted ones stay once); empty texts are skipped.
Result<void> note_removal_areas(db::LibraryDatabase& db, std::span<const std::string> folders);
// Takes the folders out of the note (those not in it are ignored).
Result<void> clear_removal_areas(db::LibraryDatabase& db, std::span<const std::string> folders);
// The noted folders, in the order they were noted; a note that does not parse reads as empty.
Result<std::vector<std::string>> noted_removal_areas(db::LibraryDatabase& db);

}  // namespace qm::service
