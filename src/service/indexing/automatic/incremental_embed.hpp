// incremental_embed: embed_paths, the embedding step of an auto-indexer batch. For a list of
// changed photo files it adds a row with its vector for each one the library does not hold yet,
// and redoes the row and vector of each path in `redo` (files rewritten since they were stored;
// any other known path keeps its row and vector), in chunks of the embedding batch size, with the
// full scan's batch job, the indexing turn of the phase token and the duty cycle.
// - It waits for the indexing permit (the embed task lock) when another run holds it, instead
//   of dropping its photos; the run's token (or the exit) ends the wait with 0 written.
// - Which paths the library holds comes from the batch's one query (db::known_or_changed), asked
//   before its thumbnails; embed_paths asks again only when it had to wait for another run, which
//   may have written the same photos meanwhile, or when the caller brings none.
// - Without an embedder the rows are placeholders that the vector backfill completes.
// - Only written chunks count; a chunk stopped mid-way is not written.
// Progress goes to the IndexState watch. Blocks its thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/photo_states.hpp"
#include "platform/error.hpp"
#include "service/indexing/embed_task.hpp"

namespace qm::service {

// `options`: app_embed_options' wiring (its folders unused); the embedder is the caller's.
// `known`: what the library was found to hold of `paths`; null: asked here.
Result<std::uint64_t> embed_paths(db::PhotoLibrary& db, const std::vector<std::string>& paths,
                                  const EmbedTaskOptions& options, std::uint64_t thumbs_submitted,
                                  const CancelToken& token, const std::unordered_set<std::string>& redo = {},
                                  const db::KnownPhotos* known = nullptr);

}  // namespace qm::service
