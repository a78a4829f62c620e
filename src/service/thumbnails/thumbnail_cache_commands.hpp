// thumbnail_cache_commands: the user's side of the thumbnail cache: clearing it (which stops a
// generation run first) and its statistics. Clearing answers once the folder is moved aside and
// sends "thumbnail-cache-cleared"; "thumbnail-purge-finished" follows when the old files are gone.
// A clear asked while a purge still runs does nothing and answers 0. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "records/command_results.hpp"

namespace qm::service {

std::uint64_t clear_thumbnail_cache();  // the application's thumbnail folder
std::uint64_t clear_thumbnail_cache(const std::filesystem::path& dir);
ThumbnailCacheStats get_thumbnail_cache_stats();

}  // namespace qm::service
