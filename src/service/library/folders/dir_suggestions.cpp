/*
 * Turns the known folders into a fixed list of candidates, drops those that name the same folder,
 * then keeps what is a folder on disk and sorts it. Candidates are compared by path text alone, so
 * a link and its target can both stay.
 */
#include "service/library/folders/dir_suggestions.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace qm::service {
namespace {

namespace fs = std::filesystem;

// The parts are views into `path`, which must outlive them. A leading "/" becomes a component of
// its own, so "/a" and "a" differ, while "/a//b/./" gives "/", "a", "b". A ".." is kept as it
// stands.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        const auto slash = path.find('/', i);
        const auto part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

bool same_folder(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

}  // namespace

void dedup_candidate_dirs(std::vector<std::string>& list, const std::optional<std::string>& candidate) {
    if (!candidate) return;
    for (const auto& held : list)
        if (same_folder(held, *candidate)) return;
    list.push_back(*candidate);
}

std::vector<std::string> suggest_image_dirs(const platform::KnownFolders& known) {
    // An unset base gives no value, which dedup_candidate_dirs passes over; an empty name list
    // gives the base itself.
    const auto under = [](const std::optional<fs::path>& base, std::initializer_list<const char*> names) {
        if (!base) return std::optional<std::string>();
        fs::path p = *base;
        for (const char* n : names) p /= n;
        return std::optional<std::string>(p.string());
    };
    std::vector<std::string> candidates;
    for (const auto& c : {
             under(known.pictures, {}),
             under(known.pictures, {"Camera Roll"}),
             under(known.pictures, {"Saved Pictures"}),
             under(known.pictures, {"Screenshots"}),
             under(known.desktop, {}),
             under(known.downloads, {}),
             under(known.documents, {}),
             under(known.profile, {"OneDrive"}),
             under(known.profile, {"OneDrive", "Pictures"}),
             under(known.profile, {"OneDrive", "相机胶卷"}),
             under(known.profile, {"Pictures"}),
             under(known.profile, {"Desktop"}),
             under(known.profile, {"Downloads"}),
         })
        dedup_candidate_dirs(candidates, c);
    std::vector<std::string> kept;
    for (auto& c : candidates) {
        std::error_code ec;
        // With an error_code the test answers false instead of throwing when the folder is missing
        // or cannot be examined.
        if (fs::is_directory(c, ec)) kept.push_back(std::move(c));
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

}  // namespace qm::service
