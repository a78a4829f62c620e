#include "service/library/photo_moves.hpp"

#include <map>
#include <unordered_set>

#include "core/logger.hpp"
#include "core/written_event.hpp"
#include "records/photos_moved.hpp"
#include "service/cleanup/duplicates_cache.hpp"
#include "service/library/photo_caches.hpp"
#include "service/models/ml_service.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::moves";

}  // namespace

std::optional<MoveDeps> app_move_deps() {
    auto* db = db::read_db();
    if (db == nullptr) return std::nullopt;
    return MoveDeps{db::PhotoLibrary::shared(), *db, media::thumbnail_layout()};
}

Result<std::vector<db::PhotoMove>> move_photos(const MoveDeps& deps, std::span<const db::PhotoMove> moves) {
    if (moves.empty()) return std::vector<db::PhotoMove>{};
    // A destination the library holds a photo at, and that no move leaves, was replaced by the
    // moved file: that photo is gone as a deleted one is.
    std::unordered_set<std::string> froms;
    std::vector<std::string> tos;
    for (const auto& m : moves) froms.insert(m.from);
    for (const auto& m : moves)
        if (!froms.contains(m.to)) tos.push_back(m.to);
    auto held = db::stored_fingerprints(deps.database, tos);
    if (!held) return std::unexpected(held.error());
    if (!held->empty()) {
        std::vector<std::string> replaced;
        for (auto& h : *held) replaced.push_back(std::move(h.path));
        for (const auto& p : replaced) remove_photo_caches(deps.thumbnails, p);
        if (auto r = delete_photos_from_index(deps.library, &deps.database, replaced); !r)
            return fail("被覆盖的照片清理失败: {}", r.error().message);
        log::info(kLog, "[Moves] {} 张照片被移来的文件覆盖，已移出图库", replaced.size());
    }
    auto moved = deps.library.move_photos(moves);
    if (!moved) return std::unexpected(moved.error());
    if (moved->empty()) return moved;
    move_photo_caches(deps.thumbnails, *moved);
    invalidate_duplicates_cache();
    PhotosMoved event;
    for (const auto& m : *moved) {
        event.from.push_back(m.from);
        event.to.push_back(m.to);
    }
    ui_events::emit_written(kPhotosMovedEvent, json::written(event));
    log::info(kLog, "[Moves] {} 张照片已随文件改到新路径（首个 {} -> {}）", moved->size(), moved->front().from,
              moved->front().to);
    return moved;
}

Result<std::vector<db::PhotoMove>> move_photo_folder(const MoveDeps& deps, std::string_view from_dir,
                                                     std::string_view to_dir) {
    auto moves = db::folder_moves(deps.database, from_dir, to_dir);
    if (!moves) return std::unexpected(moves.error());
    return move_photos(deps, *moves);
}

std::vector<db::PhotoMove> match_moves_while_closed(std::span<const db::StoredFingerprint> missing,
                                                    std::span<const std::string> fresh, const FileSize& size_of,
                                                    const FileFingerprint& fingerprint_of) {
    std::vector<db::PhotoMove> out;
    using Key = std::pair<std::string, std::uint64_t>;  // fingerprint, size
    std::map<Key, std::vector<const db::StoredFingerprint*>> gone;
    std::unordered_set<std::uint64_t> sizes;
    for (const auto& m : missing) {
        if (m.content_hash.empty() || m.file_size <= 0) continue;
        const auto size = static_cast<std::uint64_t>(m.file_size);
        gone[{m.content_hash, size}].push_back(&m);
        sizes.insert(size);
    }
    if (gone.empty()) return out;
    std::map<Key, std::vector<const std::string*>> found;
    for (const auto& path : fresh) {
        const auto size = size_of(path);
        if (!size || !sizes.contains(*size)) continue;
        const Key key{fingerprint_of(path, *size), *size};
        if (gone.contains(key)) found[key].push_back(&path);
    }
    for (const auto& m : missing) {
        if (m.content_hash.empty() || m.file_size <= 0) continue;
        const Key key{m.content_hash, static_cast<std::uint64_t>(m.file_size)};
        const auto& from = gone[key];
        const auto to = found.find(key);
        if (from.size() == 1 && to != found.end() && to->second.size() == 1) out.push_back({m.path, *to->second.front()});
    }
    return out;
}

}  // namespace qm::service
