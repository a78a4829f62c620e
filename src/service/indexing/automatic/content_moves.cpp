/*
 * Finds photos that changed place by comparing stored fingerprints with files on disk, then
 * re-keys them. The folder's stored photos are narrowed to those whose files are absent and
 * matched against the arrivals, and the pairs go to move_photos. Database and move errors are
 * returned, while no match is an ordinary result.
 */
#include "service/indexing/automatic/content_moves.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "media/decode/photo_file.hpp"

namespace qm::service {

std::vector<db::PhotoMove> match_moved_files(std::span<const db::StoredFingerprint> missing,
                                             std::span<const std::string> fresh) {
    const auto size_of = [](const std::string& p) -> std::optional<std::uint64_t> {
        std::error_code ec;
        const auto size = std::filesystem::file_size(p, ec);
        if (ec) return std::nullopt;
        return size;
    };
    return match_moves_while_closed(
        missing, fresh, size_of, [](const std::string& p, std::uint64_t) { return media::PhotoFile(p).content_fingerprint(); });
}

Result<FolderFollowed> follow_folder_by_content(const MoveDeps& deps, const std::string& from_dir,
                                                std::span<const std::string> arrived) {
    // Both arguments are the same folder because only each entry's `from` is read.
    auto below = db::folder_moves(deps.database, from_dir, from_dir);
    if (!below) return std::unexpected(below.error());
    FolderFollowed out;
    if (below->empty()) return out;
    std::vector<std::string> left;
    for (const auto& m : *below) left.push_back(m.from);
    auto missing = db::stored_fingerprints(deps.database, left);
    if (!missing) return std::unexpected(missing.error());
    // Only photos whose files are really gone: one back at its path is no move.
    std::erase_if(*missing, [](const db::StoredFingerprint& f) {
        std::error_code ec;
        (void)std::filesystem::symlink_status(f.path, ec);
        // Another error, such as denied access, does not prove absence, so that photo is dropped
        // too.
        return ec != std::errc::no_such_file_or_directory;
    });
    const auto matched = match_moved_files(*missing, arrived);
    out.left = missing->size() - matched.size();
    if (matched.empty()) return out;
    auto moved = move_photos(deps, matched);
    if (!moved) return std::unexpected(moved.error());
    // Counted again from what was re-keyed: with 5 missing, 3 matched and 2 moved, `left` goes
    // from 2 to 3.
    out.left = missing->size() - moved->size();
    out.moved = std::move(*moved);
    return out;
}

}  // namespace qm::service
