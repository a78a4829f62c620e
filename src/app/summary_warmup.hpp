// summary_warmup: the library's summaries (the statistics, the places' footprint, the filter
// panel's values and the source folders' counts, which the first screen asks for) computed ahead
// of their first use, so that they answer from their cache
// (summary_cache): at a million photos each takes up to a second. Blocking; logs what it did.
#pragma once

#include "db/sql/library_database.hpp"

namespace qm::app {

// Nothing without a database.
void warm_library_summaries(db::LibraryDatabase* db);

}  // namespace qm::app
