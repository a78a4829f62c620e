// model_identity: which image encoder made the library's vectors, so that vectors of two models
// never meet in one search. The identity is the SHA-256 (hex) of the encoder file, read once per
// model load and remembered in the library database under the file's path, size and modification
// time, so that an unchanged file is not read again at the next start.
// - check_vector_model: a library without a recorded model takes the loaded one's (nothing to
//   compare, nothing made again); the same model changes nothing; another model has every
//   photo's vector made again (PhotoLibrary::remake_vectors), which the vector backfill does.
// Blocking (a whole file may be read): call it from the loading pass, never on a runtime thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

// The encoder file's identity; `db` keeps the cache.
Result<std::string> encoder_identity(db::LibraryDatabase& db, const std::filesystem::path& encoder);

enum class VectorModelCheck { recorded, same, changed };
struct VectorModelOutcome {
    VectorModelCheck check = VectorModelCheck::same;
    std::uint64_t marked = 0;  // photos whose vectors are to be made again (changed)
};
Result<VectorModelOutcome> check_vector_model(db::PhotoLibrary& library, db::LibraryDatabase& db,
                                              const std::filesystem::path& encoder);

// The loading pass's call: check_vector_model over the shared library, its outcome logged.
// True when vectors are to be made again (the caller starts the backfill).
bool vectors_to_remake_after_load(const std::filesystem::path& encoder);

}  // namespace qm::service
