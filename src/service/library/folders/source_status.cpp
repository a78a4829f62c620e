/*
 * Keeps one status row per source folder in the database and sends the window the full listing
 * after changes. Reports pass through report_source_status, which checks the folder, and
 * update_source_status, which repairs the word or fills in counts; these, the refreshes after a
 * run and the clean stop all end in record_source_status. Recounting, removal and the vocabulary
 * heal write their rows themselves, under the same records_lock. Disk walks come before that lock
 * is taken, since they can be long. Each listing also notes which folders were reachable, and
 * announce_reach_changes compares a fresh look with that note to decide whether an event is due.
 */
#include "service/library/folders/source_status.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "core/ui_events.hpp"
#include "core/written_event.hpp"
#include "db/row_maintenance.hpp"
#include "db/source_rows.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "service/library/folders/photo_discovery.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::source_status";
// How many photos thumbnails or rows may lag behind the total before a folder counts as
// unfinished.
constexpr std::uint64_t kMargin = 50;

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // time; it becomes 0 instead.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void write_row(db::LibraryDatabase& db, const std::string& dir, const std::string& word, const SourceReport& r,
               std::optional<std::uint64_t> last_scan, bool stopped) {
    // A count missing from the report goes in as 0, and the upsert keeps the old count for a 0, so
    // a report without counts leaves the stored ones alone. The error is only a view into r, so r
    // must outlive the upsert.
    db::SourceStatusUpsert row{word,
                               r.total.value_or(0),
                               r.indexed.value_or(0),
                               r.thumbnails.value_or(0),
                               last_scan,
                               stopped,
                               r.error ? std::optional<std::string_view>(*r.error) : std::nullopt,
                               r.skipped_non_utf8};
    if (auto w = db::upsert_source_status(db, dir, row); !w)
        log::warn(kLog, "[Bridge] Failed to upsert source status for {}: {}", dir, w.error().message);
}

// Held from a change's first read to its event: the events leave in the order the changes were
// stored (a refresh's walk runs before, outside it), and two writers never miss each other's row.
std::mutex& records_lock() {
    // Not recursive: code that holds this lock must not call record_source_status,
    // remove_source_status or anything else that takes it again.
    static std::mutex m;
    return m;
}

// Whether each folder was there when the window was last told (folder text -> reachable).
struct ToldReach {
    // Guards reach. Where both locks are held, records_lock is taken first and this one second.
    std::mutex lock;
    std::map<std::string, bool> reach;
};
ToldReach& told_reach() {
    static ToldReach told;
    return told;
}

std::map<std::string, bool> reach_of(const std::map<std::string, SourceStatus>& rows) {
    std::map<std::string, bool> out;
    for (const auto& [dir, status] : rows) out.emplace(dir, status.reachable);
    return out;
}

// The rows as stored, each with what its folder's last walk passed over for its name and whether
// its folder is there now.
Result<SourceStatuses> listed_sources(db::LibraryDatabase& db) {
    auto rows = db::list_source_statuses(db);
    if (!rows) return std::unexpected(rows.error());
    for (auto& [dir, status] : *rows) {
        // indexed > 0 tells the check that the library has photos of this folder, so an empty
        // directory, such as a bare mount point, then reads as away.
        status.reachable = source_folder_reachable(dir, status.indexed > 0, system_volume_rule());
    }
    auto& told = told_reach();
    // Taken only after the folders have been looked at, so a slow mount does not keep others
    // waiting for the note. list_sources gets here without records_lock, so this lock is what
    // protects the map.
    const std::lock_guard guard(told.lock);
    told.reach = reach_of(*rows);
    return SourceStatuses{std::move(*rows)};
}

// With records_lock held.
void announce_sources(db::LibraryDatabase& db) {
    auto sources = listed_sources(db);
    if (!sources) {
        // The change itself is already stored at this point; only the event is lost, and the reach
        // note stays as it was because listed_sources returned before updating it.
        log::warn(kLog, "[Bridge] Failed to load source statuses: {}", sources.error().message);
        return;
    }
    // The records' own writer: the window gets the keys in the order sync_get_sources answers them.
    ui_events::emit_written(kSourcesChangedEvent, json::written(*sources));
}

// Keys of the folders the UI reported scanning or embedding in this process.
struct ScanningReports {
    std::mutex lock;
    // Keys are added and never taken out, so a key here means "was reported at some time in this
    // process", not "is running now".
    std::set<std::string> keys;
};
ScanningReports& scanning_reports() {
    static ScanningReports reports;
    return reports;
}

// Works on its own copy: the folder, word, error and stop flag stay as reported and only the four
// counts are replaced.
SourceReport with_counts(SourceReport r, const SourceCounts& c) {
    r.total = c.total;
    r.indexed = c.indexed;
    r.thumbnails = c.thumbnails;
    r.skipped_non_utf8 = c.skipped_non_utf8;
    return r;
}

struct FolderWalk {
    std::uint64_t photos = 0, thumbnails = 0;
    std::optional<std::uint64_t> skipped_non_utf8;
};
FolderWalk walk_source_images(const fs::path& dir, const std::set<std::string>& excluded,
                              const ThumbnailPathFor& thumbnail_path_for) {
    FolderWalk walk;
    walk.skipped_non_utf8 = visit_folder_photos(dir.string(), excluded, [&](const std::string& p) {
        ++walk.photos;
        std::error_code ec;
        // With the error code, a failed lookup counts as a missing thumbnail instead of throwing
        // out of the walk.
        if (fs::exists(thumbnail_path_for(p), ec)) ++walk.thumbnails;
    });
    return walk;
}

}  // namespace

bool is_strict_subfolder(std::string_view a, std::string_view b) {
    const std::string ka = core::normalize_source_key(a), kb = core::normalize_source_key(b);
    if (ka == kb) return false;
    // The closing slash makes the match stop at a folder boundary: below "/a/b" the prefix is
    // "/a/b/", which takes "/a/b/c" but not "/a/bc". A key that already ends in a slash, such as
    // "/", gets no second one, or nothing would match it.
    const std::string prefix = kb.ends_with('/') ? kb : kb + "/";
    return ka.starts_with(prefix);
}

std::optional<SourceState> source_state_of(std::string_view word) { return json::enum_of_word<SourceState>(word); }

bool unfinished_status(std::string_view word) {
    const auto state = source_state_of(word);
    // "stopped" is not in the vocabulary and so has no state; it has to be recognised by its text
    // before the state is read. Any other unknown word counts as finished.
    if (!state) return word == "stopped";
    return *state == SourceState::scanning || *state == SourceState::embedding;
}

std::string status_from_counts(const SourceCounts& c) {
    if (c.total == 0) return "done";
    // The margin is added to the smaller side because the counts are unsigned and total - kMargin
    // would wrap for small folders. With 1000 photos, 949 thumbnails give 999 < 1000 and
    // "scanning", while 950 pass on to the row check. A folder of 50 photos or fewer is therefore
    // "done" whatever its other counts are.
    if (c.thumbnails + kMargin < c.total) return "scanning";
    if (c.indexed + kMargin < c.total) return "embedding";
    return "done";
}

std::pair<std::uint64_t, std::uint64_t> count_source_images(const fs::path& dir, const std::set<std::string>& excluded,
                                                            const ThumbnailPathFor& thumbnail_path_for) {
    const FolderWalk walk = walk_source_images(dir, excluded, thumbnail_path_for);
    return {walk.photos, walk.thumbnails};
}

SourceCounts compute_source_counts(db::LibraryDatabase* db, std::string_view dir, const fs::path& config_dir) {
    SourceCounts c;
    // With no database, or a failed query, indexed stays 0, so a folder of more than 50 photos
    // whose thumbnails exist comes out as "embedding". The walk below runs either way and can take
    // long, so callers must not hold records_lock.
    if (db != nullptr) {
        const std::string one[] = {std::string(dir)};
        auto counts = db::count_paths_under_dirs(*db, one);
        if (counts && !counts->empty()) c.indexed = counts->front().count;
    }
    const auto excluded = core::excluded_subdirs_for(dir, config_dir);
    const auto& layout = media::thumbnail_layout();
    const FolderWalk walk = walk_source_images(fs::path(std::string(dir)), excluded,
                                               [&](std::string_view p) { return layout.thumbnail_path_for(p); });
    c.total = walk.photos;
    c.thumbnails = walk.thumbnails;
    c.skipped_non_utf8 = walk.skipped_non_utf8;
    return c;
}

void record_source_status(db::LibraryDatabase* db, const SourceReport& r) {
    if (db == nullptr) {
        log::warn(kLog, "[Bridge] record_source_status: read_db not ready, skip {}", r.dir);
        return;
    }
    const std::lock_guard guard(records_lock());
    auto rows = db::list_source_statuses(*db);
    if (!rows) {
        log::warn(kLog, "[Bridge] Failed to load source statuses: {}", rows.error().message);
        return;
    }
    std::vector<std::string> inside;
    // Points into rows, which must stay alive and unchanged until the stop flag and scan time have
    // been derived.
    const SourceStatus* same = nullptr;
    for (const auto& [dir, status] : *rows) {
        if (is_strict_subfolder(r.dir, dir)) return;  // a sub-folder of a source folder has no record
        // Only collected here: a later row may still turn out to be a parent of r.dir and end the
        // call, and then nothing may have been deleted.
        if (is_strict_subfolder(dir, r.dir)) inside.push_back(dir);
        if (dir == r.dir) same = &status;
    }
    const bool done = source_state_of(r.status) == SourceState::done;
    // An explicit flag in the report wins. Without one, "done" clears the flag and any other word
    // carries over the stored one, so a progress report does not forget that the user stopped the
    // folder.
    bool stopped = false;
    if (r.stopped_manually) stopped = *r.stopped_manually;
    else if (!done && same != nullptr) stopped = same->stopped_manually;
    // Only "done" stamps a new time. A folder that goes back to "scanning" keeps the time of its
    // last finished scan, and one without a row has none.
    std::optional<std::uint64_t> last_scan;
    if (done) last_scan = now_ms();
    else if (same != nullptr) last_scan = same->last_scan_at;
    write_row(*db, r.dir, r.status, r, last_scan, stopped);
    // The nested rows go before the single event below, so the listing is read after both the
    // write and the deletions.
    for (const auto& dir : inside) (void)db::delete_source_status(*db, dir);
    announce_sources(*db);
}

bool reported_scanning_this_run(std::string_view dir) {
    auto& reports = scanning_reports();
    const std::lock_guard guard(reports.lock);
    return reports.keys.contains(core::normalize_source_key(dir));
}

Result<void> report_source_status(db::LibraryDatabase* db, const SourceReport& report,
                                  const std::vector<std::string>& source_dirs) {
    const std::string_view dir = report.dir;
    bool plain = !dir.empty() && dir.find('\0') == std::string_view::npos;
    // is_strict_subfolder compares text only, so "/photos/../other" would pass as lying below
    // "/photos". Refusing such steps first keeps the text check meaningful.
    for (const auto& step : fs::path(std::string(dir))) plain = plain && step != "." && step != "..";
    const std::string key = core::normalize_source_key(dir);
    // A source folder may be on a drive that is unplugged; a folder below one is a folder there.
    std::error_code ec;
    const bool known = plain && std::any_of(source_dirs.begin(), source_dirs.end(), [&](const std::string& source) {
        // An empty entry would give the prefix "/", and every absolute path would count as a
        // folder below it.
        if (source.empty()) return false;
        if (core::normalize_source_key(source) == key) return true;
        return is_strict_subfolder(dir, source) && fs::is_directory(fs::path(std::string(dir)), ec);
    });
    if (!known) return fail(ErrorCode::invalid_argument, "not a source folder of the library or a folder below one");
    // Success means only that the folder was accepted: a failure to store the record is logged
    // further down and does not reach the caller.
    update_source_status(db, report);
    return {};
}

Result<void> report_source_status(db::LibraryDatabase* db, const SourceReport& report) {
    auto config = core::load_config();
    // If the configuration can't be loaded the list is empty, so every report is refused as
    // invalid_argument.
    return report_source_status(db, report, config ? config->image_dirs : std::vector<std::string>{});
}

void update_source_status(db::LibraryDatabase* db, const SourceReport& r) {
    const auto state = source_state_of(r.status);
    // Noted before anything is stored, so reported_scanning_this_run answers true even when the
    // database is not open or the folder gets no record of its own. The lock ends with this block,
    // before records_lock is taken.
    if (state == SourceState::scanning || state == SourceState::embedding) {
        auto& reports = scanning_reports();
        const std::lock_guard guard(reports.lock);
        reports.keys.insert(core::normalize_source_key(r.dir));
    }
    if (!state) {
        const auto c = compute_source_counts(db, r.dir);
        const std::string word = status_from_counts(c);
        log::info(kLog,
                  "[Bridge] update_source_status: {} 收到词表外状态 \"{}\" → 按真实计数改用 \"{}\"（total={} indexed={} "
                  "thumbnails={}）",
                  r.dir, r.status, word, c.total, c.indexed, c.thumbnails);
        // Error text and stop flag are kept from the report. An unknown word for a folder with 200
        // photos, 200 thumbnails and 100 rows is stored as "embedding", since 100 + 50 < 200.
        SourceReport fixed = with_counts(r, c);
        fixed.status = word;
        record_source_status(db, fixed);
        return;
    }
    // Applies only when all three counts are missing; a report with even one of them is stored as
    // it came.
    if ((state == SourceState::done || state == SourceState::error) && !r.total && !r.indexed && !r.thumbnails) {
        const auto c = compute_source_counts(db, r.dir);
        SourceReport counted = with_counts(r, c);
        // A reported "error" keeps its word, but "done" has to agree with the counts. If it
        // becomes "scanning" or "embedding", record_source_status also stamps no new scan time.
        if (state == SourceState::done) counted.status = status_from_counts(c);
        record_source_status(db, counted);
        return;
    }
    record_source_status(db, r);
}

std::string refresh_source_status(db::LibraryDatabase* db, std::string_view dir, SourceState hint,
                                  std::optional<std::string> error, std::optional<bool> stopped_manually) {
    const auto c = compute_source_counts(db, dir);
    SourceReport r{std::string(dir),
                   hint == SourceState::error ? std::string(json::word_of(hint)) : status_from_counts(c),
                   c.total, c.indexed, c.thumbnails, std::move(error), stopped_manually, c.skipped_non_utf8};
    record_source_status(db, r);
    return r.status;
}

void settle_source_done(db::LibraryDatabase* db, std::string_view dir) {
    if (db == nullptr) return;
    // The missing total and thumbnails reach write_row as 0 and so keep their stored values. The
    // missing stop flag together with "done" clears the flag.
    SourceReport r{std::string(dir), "done", {}, {}, {}, {}, {}};
    const std::string one[] = {std::string(dir)};
    if (auto counts = db::count_paths_under_dirs(*db, one); counts && !counts->empty()) r.indexed = counts->front().count;
    // Recorded directly, because update_source_status would walk the folder if the row count had
    // failed and the report held no counts at all.
    record_source_status(db, r);
}

void refresh_done_folders(db::LibraryDatabase* db, const std::vector<std::string>& dirs) {
    if (db == nullptr || dirs.empty()) return;
    auto rows = db::list_source_statuses(*db);
    if (!rows) {
        log::warn(kLog, "[Bridge] Failed to load source statuses: {}", rows.error().message);
        return;
    }
    // Rows keep the text they were reported with; the folder is whichever has its key.
    for (const auto& dir : dirs) {
        const std::string key = core::normalize_source_key(dir);
        // Words come from the listing read once above, so a folder named twice in dirs is walked
        // twice. The refresh may also replace "done" when the new counts lag too far. No lock may
        // be held here, as the refresh takes records_lock itself.
        for (const auto& [stored, status] : *rows)
            if (source_state_of(status.status) == SourceState::done && core::normalize_source_key(stored) == key)
                refresh_source_status(db, stored, SourceState::done, std::nullopt, std::nullopt);
    }
}

void recount_source_record(db::LibraryDatabase* db, std::string_view dir, const fs::path& config_dir) {
    if (db == nullptr) return;
    const std::string key = core::normalize_source_key(dir);
    const auto stored_rows = db::list_source_statuses(*db);
    if (!stored_rows) {
        log::warn(kLog, "[Bridge] Failed to load source statuses: {}", stored_rows.error().message);
        return;
    }
    // Rows keep the text they were reported with; the folder is whichever has its key. The walk
    // runs outside the lock.
    for (const auto& [stored, unused] : *stored_rows) {
        if (core::normalize_source_key(stored) != key) continue;
        const auto c = compute_source_counts(db, stored, config_dir);
        // Taken anew for each matching row and held through its event, so other writers can get in
        // during the next walk.
        const std::lock_guard guard(records_lock());
        // Only the counts change, 0 included: an upsert would keep the old count for a 0.
        if (auto w = db::set_source_counts(*db, stored, c.total, c.indexed, c.thumbnails, c.skipped_non_utf8);
            !w) {
            log::warn(kLog, "[Bridge] Failed to recount source status for {}: {}", stored, w.error().message);
            continue;
        }
        announce_sources(*db);
    }
}

void remove_source_status(db::LibraryDatabase* db, std::string_view dir) {
    if (db == nullptr) return;
    // Rows keep the text they were reported with; the folder is whichever has its key.
    const std::string key = core::normalize_source_key(dir);
    const std::lock_guard guard(records_lock());
    // The given text is always tried, even if the listing fails; the loop adds other spellings of
    // the same key and skips this one so it is not deleted twice.
    std::vector<std::string> doomed{std::string(dir)};
    if (auto rows = db::list_source_statuses(*db)) {
        for (const auto& [stored, status] : *rows)
            if (stored != dir && core::normalize_source_key(stored) == key) doomed.push_back(stored);
    }
    for (const auto& d : doomed) {
        if (auto r = db::delete_source_status(*db, d); !r)
            log::warn(kLog, "[Bridge] Failed to remove source status for {}: {}", d, r.error().message);
    }
    announce_sources(*db);
}

std::uint64_t heal_source_status_vocabulary(db::LibraryDatabase* db) {
    if (db == nullptr) return 0;
    const std::lock_guard guard(records_lock());
    auto rows = db::list_source_statuses(*db);
    if (!rows) {
        log::warn(kLog, "[Bridge] 状态词表自愈：读取来源状态失败: {}", rows.error().message);
        return 0;
    }
    std::uint64_t healed = 0;
    for (const auto& [dir, s] : *rows) {
        if (source_state_of(s.status)) continue;
        // Uses the stored counts and no walk, which keeps the time under the lock short. A
        // "stopped" row with 300 photos, 300 thumbnails and 100 indexed becomes "embedding", as
        // 100 + 50 < 300.
        const std::string word = status_from_counts({s.total, s.indexed, s.thumbnails});
        // Everything but the word is carried over, the last scan time included, so a heal does not
        // look like a new scan.
        db::SourceStatusUpsert row{word,           s.total,
                                   s.indexed,      s.thumbnails,
                                   s.last_scan_at, s.stopped_manually,
                                   s.error ? std::optional<std::string_view>(*s.error) : std::nullopt,
                                   s.skipped_non_utf8};
        if (auto w = db::upsert_source_status(*db, dir, row); !w) {
            log::warn(kLog, "[Bridge] 状态词表自愈：写入 {} 失败: {}", dir, w.error().message);
            continue;
        }
        log::info(kLog, "[Bridge] 状态词表自愈: {} \"{}\" -> \"{}\"（total={} indexed={} thumbnails={}）", dir, s.status,
                  word, s.total, s.indexed, s.thumbnails);
        ++healed;
    }
    // One event covers all repaired rows, and a run that changed nothing sends none.
    if (healed > 0) {
        log::info(kLog, "[Bridge] 状态词表自愈完成，修正 {} 条词表外的历史状态", healed);
        announce_sources(*db);
    }
    return healed;
}

void announce_reach_changes(db::LibraryDatabase* db) {
    if (db == nullptr) return;
    // The folders are looked at outside the records' lock: a look that hangs on a mount must not
    // hold up every writer of a record. Only a change takes the lock, to be sent in its turn.
    auto rows = db::list_source_statuses(*db);
    if (!rows) return;
    std::map<std::string, bool> now;
    for (const auto& [dir, status] : *rows)
        now.emplace(dir, source_folder_reachable(dir, status.indexed > 0, system_volume_rule()));
    {
        // Released at the end of this block, before records_lock is taken. announce_sources takes
        // the two in the opposite order, so holding this one any longer could deadlock.
        auto& told = told_reach();
        const std::lock_guard told_guard(told.lock);
        // The whole maps are compared, so an added or removed row counts as a change too. Before
        // the first listing the note is empty, and any stored row leads to an event.
        if (now == told.reach) return;
    }
    const std::lock_guard guard(records_lock());
    // Reads the rows and folders again and updates the note, so the next call stays quiet unless
    // something changes once more.
    announce_sources(*db);
}

Result<SourceStatuses> list_sources(db::LibraryDatabase* db) {
    if (db == nullptr) return fail("read_db not initialized");
    // Also updates the reach note, since the caller now knows these states; a later
    // announce_reach_changes sends only what differs from this answer.
    return listed_sources(*db);
}

}  // namespace qm::service
