/*
 * Estimates the photo count from figures already stored, and separately walks the source folders
 * for the real file list. disk_photo_total takes the largest of three counts and leaves it in a
 * process-wide atomic for later readers; the listing functions neither read nor change that total.
 */
#include "service/indexing/thumbnail_totals.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/config.hpp"
#include "core/path_rules.hpp"
#include "core/log/logger.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "db/source_rows.hpp"
#include "db/vec/vec_store.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

}  // namespace

// Holds 0 until a total is stored, which a reader cannot tell from a computed total of 0.
std::atomic<std::uint64_t>& last_disk_photo_total() {
    static std::atomic<std::uint64_t> total{0};
    return total;
}

std::uint64_t disk_photo_total() {
    // A count that cannot be read stays 0 and so drops out of the maximum below.
    std::uint64_t vectors = 0, library = 0, sources = 0;
    if (auto store = db::current_vec_store(); store && *store) vectors = (*store)->current_snapshot()->live_rows();
    db::LibraryDatabase* rdb = db::read_db();
    if (rdb != nullptr) {
        // Clamped before the cast: -1 would turn into a huge unsigned number and win the maximum.
        if (auto counts = db::library_counts(*rdb)) library = static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts->photos));
        const AppConfig config = core::load_config().value_or(AppConfig{});
        std::set<std::string> configured;
        // Keys are normalized on both sides, and statuses of folders no longer configured are left
        // out of the sum.
        for (const auto& d : config.image_dirs) configured.insert(core::normalize_source_key(d));
        if (auto statuses = db::list_source_statuses(*rdb)) {
            for (const auto& [dir, status] : *statuses)
                if (configured.contains(core::normalize_source_key(dir))) sources += status.total;
        } else {
            log::debug(kLog, "[Thumbnail] disk_photo_total: 读取来源状态失败: {}", statuses.error().message);
        }
    }
    // The maximum, not the sum, because one photo can appear in all three: 900, 1000 and 950 give
    // 1000.
    const std::uint64_t total = std::max({sources, vectors, library});
    last_disk_photo_total().store(total, std::memory_order_relaxed);
    log::debug(kLog, "[Thumbnail] disk_photo_total: 来源求和={} 向量库={} 库内={} → 采用={}", sources, vectors, library,
               total);
    return total;
}

std::vector<std::string> list_source_photo_files() {
    const AppConfig config = core::load_config().value_or(AppConfig{});
    return list_source_photo_files(config.image_dirs, config.excluded_subdirs);
}

std::vector<std::string> list_source_photo_files(const std::vector<std::string>& folders,
                                                 const core::ExclusionMap& excluded) {
    std::vector<std::string> photos = collect_photo_paths(folders, excluded);
    std::unordered_set<std::string> seen;
    // insert reports false for a path already seen, so the first occurrence stays in place: a, b,
    // a becomes a, b.
    std::erase_if(photos, [&](const std::string& p) { return !seen.insert(p).second; });
    return photos;
}

}  // namespace qm::service
