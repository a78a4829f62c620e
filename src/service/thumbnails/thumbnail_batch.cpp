/*
 * Cuts a grid request to the batch limit, passes only the paths inside the asset scope to the
 * media layer, and merges the refused ones into its answer.
 */
#include "service/thumbnails/thumbnail_batch.hpp"

#include "media/thumbnails/thumbnail_serving.hpp"
#include "service/library/scope/asset_scope.hpp"

namespace qm::service {

std::vector<std::string> in_scope_paths(const std::vector<std::string>& paths, std::vector<std::string>* outside) {
    std::vector<std::string> inside;
    for (const auto& p : paths) {
        if (asset_scope().check(p)) inside.push_back(p);
        else if (outside) outside->push_back(p);
    }
    return inside;
}

std::map<std::string, std::string> scoped_images_batch(std::vector<std::string> paths, bool existing_only,
                                                       bool announce) {
    // The cut comes before the scope check, so refused paths use up the limit too: of 250 paths
    // the last 50 are neither checked nor answered.
    if (paths.size() > kImagesBatchLimit) paths.resize(kImagesBatchLimit);
    std::vector<std::string> outside;
    auto shown = media::get_images_batch(in_scope_paths(paths, &outside), existing_only, announce);
    if (!existing_only)
        for (const auto& p : outside) shown[p] = p;
    return shown;
}

}  // namespace qm::service
