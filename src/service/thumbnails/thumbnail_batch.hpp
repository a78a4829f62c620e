// thumbnail_batch: the grid's thumbnail batches within the asset scope. A batch takes at most
// 200 photos (the rest are left for the grid's next request); only photos inside the scope are
// read or decoded. A photo outside it answers its own path, as the grid shows a failure, unless
// only existing thumbnails were asked for. Blocks on thumbnail work: call it off the runtime.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qm::service {

inline constexpr std::size_t kImagesBatchLimit = 200;

// Photo → the file the grid shows for it; `announce`: thumbnails made now are announced.
std::map<std::string, std::string> scoped_images_batch(std::vector<std::string> paths, bool existing_only,
                                                       bool announce);

// The paths inside the asset scope, in order; the others go to `outside` when given.
std::vector<std::string> in_scope_paths(const std::vector<std::string>& paths,
                                        std::vector<std::string>* outside = nullptr);

}  // namespace qm::service
