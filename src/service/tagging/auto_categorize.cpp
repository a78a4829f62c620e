/*
 * Sorts photos into categories by looking for keywords in their recognised text, and writes or
 * removes the resulting tags. Preview and apply share auto_categorize_run, which scans all the
 * texts and returns before any write when only a preview is wanted. That function takes no lock
 * itself, so applies go through applying_run, which holds the same mutex as the undo. A background
 * start is admitted through two atomics, one for a run being applied and one for a job already
 * queued, and then follows the same locked path as a direct apply.
 */
#include "service/tagging/auto_categorize.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "bridge/watch_updates.hpp"
#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/unicode_text.hpp"
#include "db/ocr_rows.hpp"
#include "db/smart_album_rows.hpp"
#include "db/tag_rows.hpp"
#include "db/task_runs.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::auto_categorize";
constexpr std::string_view kTask = "auto_categorize";

// Applying runs one at a time; `pending` covers a background run from its start to its end.
std::mutex& apply_mutex() {
    // Allocated and never freed, like the two atomics below, so a detached background thread can
    // still use them while static objects are destroyed at exit.
    static auto& m = *new std::mutex;
    return m;
}
// Changed only while the apply mutex is held, so it is 0 or 1. A start reads it without the mutex
// and can therefore refuse at once instead of waiting for the run.
std::atomic<int>& applying() {
    static auto& n = *new std::atomic<int>(0);
    return n;
}
std::atomic<bool>& background_pending() {
    static auto& b = *new std::atomic<bool>(false);
    return b;
}

// Lower-cased once, on first use, and reused for every photo. Rule and keyword order are kept,
// because the first hit decides which keyword is reported.
const std::vector<std::pair<std::string, std::vector<std::string>>>& lowered_rules() {
    static const auto table = [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& r : auto_categorize_rules()) {
            std::vector<std::string> keys;
            for (auto k : r.keywords) keys.push_back(core::lower_unicode(k));
            out.emplace_back(std::string(r.category), std::move(keys));
        }
        return out;
    }();
    return table;
}

std::size_t skip_back_spaces(std::string_view line, std::size_t i) {
    while (i > 0 && line[i - 1] == ' ') --i;
    return i;
}

// 第 and 章 alone are in every kind of text (第一, 印章, 第二天): for a book they count only in a
// chapter or page number, 第 before one ("第三章", "第 12 页"), 章 after one ("共3章").
bool holds_ordinal(std::string_view line, std::string_view keyword) {
    // Each entry is three bytes in UTF-8 and is compared as a byte slice. A slice that starts
    // inside a character cannot match, because continuation bytes never equal lead bytes.
    static constexpr std::array<std::string_view, 16> kNumerals{"一", "二", "三", "四", "五", "六", "七", "八",
                                                               "九", "十", "百", "千", "零", "〇", "两", "廿"};
    static constexpr std::array<std::string_view, 8> kUnits{"章", "节", "页", "卷", "回", "册", "部", "篇"};
    auto skip = [&](std::size_t i, auto&& is_part) {
        // The bound is tested before `is_part` runs, which lets numeral and space read line[i]
        // directly.
        while (i < line.size()) {
            std::size_t n = is_part(i);
            if (n == 0) break;
            i += n;
        }
        return i;
    };
    auto numeral = [&](std::size_t i) -> std::size_t {
        if (line[i] >= '0' && line[i] <= '9') return 1;
        for (auto n : kNumerals) {
            if (line.substr(i, n.size()) == n) return n.size();
        }
        return 0;
    };
    auto space = [&](std::size_t i) -> std::size_t { return line[i] == ' ' ? 1 : 0; };
    auto unit_at = [&](std::size_t i) {
        for (auto u : kUnits) {
            if (line.substr(i, u.size()) == u) return true;
        }
        return false;
    };
    // Finds each run of numerals and looks at its neighbours. In "第 12 页" the run covers bytes 4
    // and 5; stepping back over the space finds 第 at byte 0, and stepping forward finds 页 at byte
    // 7, so 第 counts. In "共3章" the run ends at byte 4, where 章 follows directly.
    for (std::size_t i = 0; i < line.size(); ++i) {
        std::size_t at = skip(i, numeral);
        if (at == i) continue;
        if (keyword == "章") {
            if (line.substr(at, 3) == "章") return true;
        } else {
            std::size_t before = skip_back_spaces(line, i);
            // `at` may equal the line's length; substr then gives an empty view, so a line ending
            // in "第一" has no unit and does not count.
            if (before >= 3 && line.substr(before - 3, 3) == "第" && unit_at(skip(at, space))) return true;
        }
        // Jumps past the numerals just tested; the loop's own ++i makes up for the -1.
        i = at - 1;
    }
    return false;
}

std::string counts_text(const std::map<std::string, std::uint64_t>& counts) {
    std::string s = "{";
    for (const auto& [name, n] : counts) {
        if (s.size() > 1) s += ", ";
        s += fmt::format("\"{}\": {}", name, n);
    }
    return s + "}";
}

// The count goes up after the lock is taken and down before it is released, so a waiting apply is
// not counted yet.
Result<AutoCategorizeResult> applying_run(db::LibraryDatabase* db, std::uint64_t sample_limit) {
    std::lock_guard lock(apply_mutex());
    ++applying();
    auto r = auto_categorize_run(db, true, sample_limit);
    --applying();
    return r;
}

}  // namespace

// The order matters: categories are reported in row order, and within a row the first keyword
// found is the one shown in samples.
const std::vector<CategorizeRule>& auto_categorize_rules() {
    static const std::vector<CategorizeRule> table{
        {"票据", {"发票", "收据", "报销", "invoice", "receipt", "tax", "税额", "价税合计", "销售方", "购买方", "开票"}},
        {"证件", {"身份证", "护照", "驾驶证", "行驶证", "护照号", "id card", "passport", "通行证"}},
        {"菜单", {"菜单", "价目表", "特价", "招牌", "menu", "菜品", "本店", "消费", "买单"}},
        {"截图", {"screenshot", "截屏", "http", "www.", ".com", "微信", "长按", "扫码", "二维码", "app"}},
        {"文档", {"合同", "协议", "报告", "summary", "document", "条款", "签字", "盖章", "会议纪要", "通知"}},
        {"名片", {"姓名", "电话", "公司", "职位", "email", "手机", "地址", "card", "经理", "总监"}},
        {"书籍", {"出版社", "isbn", "目录", "第", "章", "著", "译", "ISBN"}},
        {"路牌", {"路", "街", "号", "station", "地铁", "公交", "出口", "入口", "站"}},
    };
    return table;
}

// A photo can fall into several categories, and keywords are sought as substrings. The line "ID
// Card" becomes "id card", which hits 证件 through "id card" and 名片 through "card".
CategoryMatch match_categories(const std::vector<std::string>& lines) {
    std::vector<std::string> lowered;
    lowered.reserve(lines.size());
    for (const auto& l : lines) lowered.push_back(core::lower_unicode(l));
    CategoryMatch m;
    for (const auto& [category, keys] : lowered_rules()) {
        const bool book = category == "书籍";
        for (const auto& k : keys) {
            bool hit = false;
            for (const auto& l : lowered) {
                if (book && (k == "第" || k == "章") ? holds_ordinal(l, k) : l.find(k) != std::string::npos) {
                    hit = true;
                    break;
                }
            }
            if (hit) {
                m.categories.push_back(category);
                m.keywords.push_back(k);
                // One keyword settles the category. Stopping here keeps the two vectors parallel:
                // keywords[i] is the reason for categories[i].
                break;
            }
        }
    }
    return m;
}

std::string sample_text(const std::vector<std::string>& keywords) {
    std::vector<std::string> distinct;
    for (const auto& k : keywords) {
        if (std::find(distinct.begin(), distinct.end(), k) == distinct.end()) distinct.push_back(k);
    }
    std::string joined;
    for (const auto& k : distinct) {
        if (!joined.empty()) joined += "、";
        joined += k;
    }
    std::size_t chars = 0, i = 0;
    for (; i < joined.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The
        // loop stops at the first byte of the 81st character, and the cut never splits one.
        // Separators count too: "发票、电话" is 5 characters in 15 bytes.
        if ((static_cast<unsigned char>(joined[i]) & 0xC0) != 0x80) {
            if (chars == 80) break;
            ++chars;
        }
    }
    joined.resize(i);
    return joined;
}

Result<AutoCategorizeResult> auto_categorize_run(db::LibraryDatabase* db, bool apply, std::uint64_t sample_limit) {
    if (db == nullptr) return fail_text("DB 未初始化");
    auto texts = db::get_all_ocr_texts(*db);
    if (!texts) return std::unexpected(texts.error());
    AutoCategorizeResult result;
    result.scanned = texts->size();
    result.preview = !apply;
    std::map<std::string, std::vector<std::string>> paths_of;
    std::set<std::string> matched;
    for (const auto& [path, lines] : *texts) {
        auto m = match_categories(lines);
        if (m.categories.empty()) continue;
        for (const auto& c : m.categories) {
            // Counted once per category, so the distribution can add up to more than `matched`: a
            // photo in two categories adds 2 here and 1 there.
            ++result.perCategory[c];
            paths_of[c].push_back(path);
        }
        matched.insert(path);
        // Samples are the first matching photos in scan order; a limit of 0 gives none, while the
        // counts still cover everything.
        if (result.samples.size() < sample_limit) {
            result.samples.push_back({path, m.categories, sample_text(m.keywords)});
        }
    }
    result.matched = matched.size();
    if (!apply) {
        log::info(kLog, "[AutoCategorize] 预览：扫描 {} 张，命中 {} 张，分类分布 {}", result.scanned, result.matched,
                  counts_text(result.perCategory));
        return result;
    }
    // The run is opened before any tag is written, because apply_auto_tags records its rows under
    // this run id.
    auto run = db::start_task_run(*db, kTask, "rule", static_cast<std::int64_t>(result.scanned));
    if (!run) return std::unexpected(run.error());
    for (const auto& [category, paths] : paths_of) {
        auto n = db::apply_auto_tags(*db, *run, category, paths);
        if (!n) return std::unexpected(n.error());
        result.applied += *n;
    }
    // Marked done only after every category has been written, with the photos scanned and the rows
    // applied as its figures.
    if (auto u = db::update_task_run(*db, *run, db::TaskRunStatus::done, static_cast<std::int64_t>(result.scanned),
                                     static_cast<std::int64_t>(result.applied), std::nullopt);
        !u) {
        return std::unexpected(u.error());
    }
    log::info(kLog, "[AutoCategorize] 落库完成：扫描 {} 张，命中 {} 张，新写入标签 {} 行（run_id={}）", result.scanned,
              result.matched, result.applied, *run);
    return result;
}

Result<AutoCategorizeResult> auto_categorize_preview(db::LibraryDatabase* db, std::uint64_t sample_limit) {
    return auto_categorize_run(db, false, sample_limit);
}

Result<AutoCategorizeResult> auto_categorize_apply(db::LibraryDatabase* db, std::uint64_t sample_limit) {
    return applying_run(db, sample_limit);
}

// Takes the apply mutex, so it waits for an applying run to finish and cannot remove tags while
// one is adding them.
Result<std::uint64_t> undo_auto_categorize(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("DB 未初始化");
    std::lock_guard lock(apply_mutex());
    auto run = db::find_resumable_task_run(*db, kTask);
    if (!run) return std::unexpected(run.error());
    // The lookup has two layers: an error is passed on above, while an empty result means there is
    // nothing to undo and counts as success with 0 rows.
    if (!*run) {
        log::info(kLog, "[AutoCategorize] 没有可撤销的自动归类运行");
        return 0;
    }
    auto removed = db::undo_task_run(*db, (*run)->run_id);
    if (!removed) return std::unexpected(removed.error());
    log::info(kLog, "[AutoCategorize] 撤销运行 {}：删除自动分类标签 {} 行", (*run)->run_id, *removed);
    return *removed;
}

bool start_auto_categorize(const BackgroundCategorize& how) {
    if (applying().load() > 0) return false;
    // The exchange tests and sets in one step, so of two simultaneous starts only one sees false
    // and goes on.
    if (background_pending().exchange(true)) return false;
    // The job copies `how`, because it may run after the caller's object is gone.
    how.post([how] {
        if (how.wait_for_idle_user) core::wait_while_user_active(std::chrono::seconds(20));
        bridge::auto_categorize_state_start();
        if (how.wait_for_idle_user) {
            core::pace_if_throttled();
            if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        // The database is fetched inside the job, after any waiting. A null one comes back as an
        // ordinary error and takes the failure branch.
        auto r = applying_run(how.db(), 50);
        if (r) {
            bridge::auto_categorize_state_done(r->matched, r->applied);
        } else {
            bridge::auto_categorize_state_error();
            log::warn(kLog, "[AutoCategorize] 后台自动归类失败: {}", r.error().message);
        }
        // Cleared after success and failure alike; while it stays set, every later start is
        // refused.
        background_pending().store(false);
    });
    return true;
}

BackgroundCategorize shared_background_categorize() {
    return {[] { return db::read_db(); },
            [](std::function<void()> job) {
                // Without a runtime the job still runs, on a detached thread of its own, so the
                // pending flag gets cleared there as well.
                if (auto rt = core::start_process_runtime()) boost::asio::post((*rt)->blocking(), std::move(job));
                else std::thread(std::move(job)).detach();
            },
            true};
}

}  // namespace qm::service
