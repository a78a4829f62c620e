// incremental_embed: embed_paths, the embedding step of an auto-indexer batch. For a list of
// changed photo files it adds a row with its vector for each one the library does not hold yet,
// and redoes the row and vector of each path in `redo` (files rewritten since they were stored;
// any other known path keeps its row and vector), in chunks of the embedding batch size, with the
// full scan's batch job, the indexing turn of the phase token and the duty cycle.
// - It waits for the indexing permit (the embed task lock) when another run holds it, instead
//   of dropping its photos; the run's token (or the exit) ends the wait with 0 written.
// - Without an embedder the rows are placeholders that the vector backfill completes.
// - Only written chunks count; a chunk stopped mid-way is not written.
// Progress goes to the IndexState watch. Blocks its thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/error.hpp"
#include "service/indexing/embed_task.hpp"

namespace qm::service {

// `options`: app_embed_options' wiring (its folders unused); the embedder is the caller's.
Result<std::uint64_t> embed_paths(db::PhotoLibrary& db, const std::vector<std::string>& paths,
                                  const EmbedTaskOptions& options, std::uint64_t thumbs_submitted,
                                  const CancelToken& token, const std::unordered_set<std::string>& redo = {});

}  // namespace qm::service
