/*
 * Builds the path by joining one fixed name to the data folder.
 */
#include "service/library/embed_checkpoint.hpp"

#include "platform/data_dirs.hpp"

namespace qm::service {

std::filesystem::path embed_checkpoint_path() { return platform::app_data_dir() / "embed_checkpoint"; }

}  // namespace qm::service
