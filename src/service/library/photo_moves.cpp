#include "service/library/photo_moves.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/guarded.hpp"
#include "core/log/logger.hpp"
#include "core/written_event.hpp"
#include "records/photos_moved.hpp"
#include "service/library/derived_caches.hpp"
#include "service/library/removals/index_removal.hpp"
#include "service/library/photo_caches.hpp"
#include "service/library/result_files.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::moves";

// from -> to of every move of this run.
core::Guarded<std::unordered_map<std::string, std::string>>& moved_paths() {
    static core::Guarded<std::unordered_map<std::string, std::string>> paths;
    return paths;
}

void note_moves(std::span<const db::PhotoMove> moves) {
    moved_paths().with([&](auto& paths) {
        for (const auto& m : moves) {
            paths[m.from] = m.to;
            paths.erase(m.to);  // a photo is at its destination now, whatever moved from there before
        }
    });
}

// The paths of `paths` a move left, each with where its photo is now; empty when none was moved.
std::unordered_map<std::string, std::string> forwarding(db::LibraryDatabase& db, const std::vector<std::string>& paths) {
    std::unordered_map<std::string, std::string> out;
    const auto moves = moved_paths().with([](const auto& m) { return m; });
    if (moves.empty()) return out;
    std::vector<std::string> left;
    for (const auto& p : paths)
        if (moves.contains(p)) left.push_back(p);
    if (left.empty()) return out;
    // A photo found at an old path later (a new file of that name) keeps what is saved for it.
    auto held = db::stored_fingerprints(db, left);
    std::unordered_set<std::string> has_photo;
    if (held)
        for (auto& h : *held) has_photo.insert(std::move(h.path));
    for (const auto& p : left) {
        if (has_photo.contains(p)) continue;
        std::string now = p;
        for (int hop = 0; hop < 64; ++hop) {  // a cycle of moves ends somewhere
            const auto it = moves.find(now);
            if (it == moves.end()) break;
            now = it->second;
        }
        out.emplace(p, std::move(now));
    }
    return out;
}

template <class Map>
std::vector<std::string> keys_of(const Map& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Where the folders above each matched photo went: a photo's old and new paths end alike (its
// name, then the folders that moved with it), and each folder level of that common end tells
// where the folder above it went, up to where the two paths part. A folder whose photos went
// to several places maps to none.
using FolderMoves = std::unordered_map<std::string, std::optional<std::string>>;  // folder -> where
FolderMoves folders_moved(const std::unordered_map<std::string, std::string>& exact) {
    FolderMoves went;
    for (const auto& [from, to] : exact) {
        std::string_view f = from, t = to;
        for (;;) {
            const auto [from_dir, from_name] = split_parent(f);
            const auto [to_dir, to_name] = split_parent(t);
            // A rename, or the level where the paths meet again: no folder moved there.
            if (from_name != to_name || from_dir == to_dir || from_dir.empty() || to_dir.empty()) break;
            auto [it, first] = went.try_emplace(std::string(from_dir), std::string(to_dir));
            if (!first && it->second != to_dir) it->second.reset();
            f = from_dir;
            t = to_dir;
        }
    }
    return went;
}

// A photo edited just before its folder moved has other bytes than its row: no fingerprint
// matches it. The photos that did match below the same folder tell where the folder went; the
// missing photo and the new file at the same place below the new folder are one photo. The
// nearest folder above the photo that matched photos left decides (the day folder of a photo
// alone in it has none, its month folder may), only when they all went to one place, and only
// for a new file no other move took.
std::unordered_map<std::string, std::string> moves_with_their_folder(
    std::span<const db::StoredFingerprint> missing, std::span<const std::string> fresh,
    const std::unordered_map<std::string, std::string>& exact) {
    std::unordered_map<std::string, std::string> out;
    const FolderMoves went = folders_moved(exact);
    if (went.empty()) return out;
    std::unordered_set<std::string> taken;
    for (const auto& [from, to] : exact) taken.insert(to);
    const std::unordered_set<std::string> arrived(fresh.begin(), fresh.end());
    for (const auto& m : missing) {
        if (exact.contains(m.path)) continue;
        auto [dir, rest] = split_parent(m.path);
        std::string below(rest);  // the photo's place below `dir`
        auto it = went.find(std::string(dir));
        while (it == went.end() && !dir.empty()) {
            const auto [up, name] = split_parent(dir);
            below = std::string(name) + "/" + below;
            dir = up;
            it = went.find(std::string(dir));
        }
        if (it == went.end() || !it->second) continue;
        std::string to = *it->second + "/" + below;
        if (!arrived.contains(to) || !taken.insert(to).second) continue;
        out.emplace(m.path, std::move(to));
    }
    return out;
}

}  // namespace

void forward_moved_paths(db::LibraryDatabase& db, TagsData& data) {
    const auto to = forwarding(db, keys_of(data.tags));
    for (const auto& [from, now] : to) {
        auto names = std::move(data.tags.at(from));
        data.tags.erase(from);
        auto& there = data.tags[now];
        for (const auto& n : names) add_unique(there, n);
    }
}

void forward_moved_paths(db::LibraryDatabase& db, FavoritesData& data) {
    const auto to = forwarding(db, data.favorites);
    if (to.empty()) return;
    std::vector<std::string> out;
    for (const auto& p : data.favorites) {
        const auto it = to.find(p);
        add_unique(out, it == to.end() ? p : it->second);
    }
    data.favorites = std::move(out);
}

void forward_moved_paths(db::LibraryDatabase& db, RotationsData& data) {
    const auto to = forwarding(db, keys_of(data.rotations));
    for (const auto& [from, now] : to) {
        const auto degrees = data.rotations.at(from);
        data.rotations.erase(from);
        data.rotations.emplace(now, degrees);
    }
}

void forward_moved_paths(db::LibraryDatabase& db, AlbumsData& data) {
    std::vector<std::string> named;
    for (const auto& a : data.albums) {
        named.insert(named.end(), a.photos.begin(), a.photos.end());
        if (a.cover) named.push_back(*a.cover);
    }
    const auto to = forwarding(db, named);
    if (to.empty()) return;
    for (auto& a : data.albums) {
        std::vector<std::string> photos;
        for (const auto& p : a.photos) {
            const auto it = to.find(p);
            add_unique(photos, it == to.end() ? p : it->second);
        }
        a.photos = std::move(photos);
        if (a.cover)
            if (const auto it = to.find(*a.cover); it != to.end()) a.cover = it->second;
    }
}

std::optional<MoveDeps> app_move_deps() {
    auto* db = db::read_db();
    if (db == nullptr) return std::nullopt;
    return MoveDeps{db::PhotoLibrary::shared(), *db, media::thumbnail_layout(), tagging_data_dir()};
}

Result<std::vector<db::PhotoMove>> move_photos(const MoveDeps& deps, std::span<const db::PhotoMove> moves) {
    if (moves.empty()) return std::vector<db::PhotoMove>{};
    // Only a photo the library holds moves: an editor that saves to a temporary file and renames
    // it over the photo has made a change of the photo, which keeps everything of its own.
    std::vector<std::string> from_paths;
    for (const auto& m : moves) from_paths.push_back(m.from);
    auto from_held = db::stored_fingerprints(deps.database, from_paths);
    if (!from_held) return std::unexpected(from_held.error());
    std::unordered_set<std::string> froms;
    for (auto& h : *from_held) froms.insert(std::move(h.path));
    // A destination the library holds a photo at, and that no move leaves, was replaced by the
    // moved photo: that photo is gone as a deleted one is.
    std::vector<std::string> tos;
    for (const auto& m : moves)
        if (froms.contains(m.from) && !froms.contains(m.to)) tos.push_back(m.to);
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
    note_moves(*moved);
    move_photo_caches(deps.thumbnails, *moved);
    // The rows have moved already: a result file that does not read only loses its view of them.
    if (!deps.tagging_results.empty())
        if (auto r = move_result_paths(deps.tagging_results, *moved); !r)
            log::warn(kLog, "[Moves] 自动标签结果未能随照片改到新路径: {}", r.error().message);
    drop_derived_caches();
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
    std::unordered_map<std::string, std::string> exact;  // from -> to
    for (const auto& m : missing) {
        if (m.content_hash.empty() || m.file_size <= 0) continue;
        const Key key{m.content_hash, static_cast<std::uint64_t>(m.file_size)};
        const auto& from = gone[key];
        const auto to = found.find(key);
        if (from.size() == 1 && to != found.end() && to->second.size() == 1) exact.emplace(m.path, *to->second.front());
    }
    const auto inferred = moves_with_their_folder(missing, fresh, exact);
    for (const auto& m : missing) {
        if (const auto it = exact.find(m.path); it != exact.end()) out.push_back({m.path, it->second});
        else if (const auto in = inferred.find(m.path); in != inferred.end()) out.push_back({m.path, in->second});
    }
    return out;
}

}  // namespace qm::service
