// summary_cache: an answer computed over the application's library (db::read_db) kept with the
// library's change stamp (db::library_change_stamp) and answered again while the stamp stands: the
// summaries of a million photos take most of a second. An answer that depends on its arguments
// is kept under a key made of them. An answer of one stamp is computed once: a caller that comes
// meanwhile waits for it. Another database (a test's) is computed every time: one opened later
// at the same address could bring the same stamp. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/library_stats.hpp"
#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::db {

template <class T>
class SummaryCache {
public:
    // `compute(db)` answers Result<T>; "DB 未初始化" while db is null.
    template <class Compute>
    Result<T> get(LibraryDatabase* db, Compute&& compute) {
        return get(db, std::string(), std::forward<Compute>(compute));
    }
    // The same for an answer that depends on its arguments as well, told by `key`: the answers of
    // the last few keys are kept for one stamp.
    template <class Compute>
    Result<T> get(LibraryDatabase* db, const std::string& key, Compute&& compute) {
        if (db == nullptr) return fail_text("DB 未初始化");
        if (db != read_db()) return compute(*db);
        std::lock_guard lock(mutex_);
        // The stamp before the queries: a write while they run moves it, and the next call computes again.
        auto stamp = library_change_stamp(*db);
        if (!stamp) return std::unexpected(stamp.error());
        if (stamp_ != *stamp) {
            answers_.clear();
            stamp_ = *stamp;
        }
        if (auto kept = answers_.find(key); kept != answers_.end()) return kept->second;
        Result<T> answer = compute(*db);
        if (answer) {
            if (answers_.size() >= kKeysKept) answers_.clear();
            answers_.emplace(key, *answer);
        }
        return answer;
    }

private:
    static constexpr std::size_t kKeysKept = 8;
    std::mutex mutex_;
    std::optional<ChangeStamp> stamp_;
    std::map<std::string, T> answers_;
};

}  // namespace qm::db
