// embed_checkpoint: where the full scan keeps the photos it has written, so a stopped or killed
// run resumes. The indexing road reads and writes the file; clearing the whole index removes it
// with the rows it speaks of, so its place sits below both.
#pragma once

#include <filesystem>

namespace qm::service {

// The file in the application data folder (neither created nor checked).
std::filesystem::path embed_checkpoint_path();

}  // namespace qm::service
