/*
 * Walks the paths with stored text page by page, handing the database a predicate that tells
 * whether a path lies under a source folder. The last path of a page is the cursor for the next
 * one, and the caller gets it back to resume the pass.
 */
#include "service/ocr/orphan_texts.hpp"

#include <algorithm>

#include "db/ocr_rows.hpp"
#include "service/library/folders/source_status.hpp"

namespace qm::service {
namespace {

// Paths one page looks at, under one hold of the connection's lock: a few milliseconds.
constexpr std::uint64_t kOrphanPage = 1000;

}  // namespace

Result<OrphanTextSweep> forget_texts_outside_source_folders(db::LibraryDatabase& db,
                                                           std::span<const std::string> source_folders,
                                                           std::string_view from, std::uint64_t max_paths) {
    OrphanTextSweep sweep;
    if (source_folders.empty()) return sweep;
    const auto under_a_folder = [&](std::string_view path) {
        return std::any_of(source_folders.begin(), source_folders.end(),
                           [&](const std::string& folder) { return is_strict_subfolder(path, folder); });
    };
    sweep.next = std::string(from);
    for (std::uint64_t looked = 0; looked < max_paths; looked += kOrphanPage) {
        // The last page takes only what is left: a max_paths of 2500 gives limits of 1000, 1000
        // and 500.
        const auto limit = static_cast<std::int64_t>(std::min(kOrphanPage, max_paths - looked));
        auto page = db::forget_orphan_texts_page(db, sweep.next, limit, under_a_folder);
        if (!page) return std::unexpected(page.error());
        sweep.forgotten += static_cast<std::uint64_t>(page->forgotten);
        sweep.next = std::move(page->last);
        // A page shorter than its limit means no path follows, so the emptied cursor tells the
        // caller that the pass is over.
        if (page->paths < limit) {
            sweep.next.clear();
            break;
        }
    }
    return sweep;
}

}  // namespace qm::service
