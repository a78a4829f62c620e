// path_lists: statements over a list of paths bound into "IN (?,?,...)", a chunk at a time, so
// that no statement binds more values than SQLite allows (32,766 in this build, 999 in old ones),
// and the one chunked delete of rows by path. Like everything in sql/ it does not lock: callers
// hold the connection (and open the transaction that makes several chunks one change).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

struct sqlite3;

namespace qm::db {

// The paths bound by one statement: well under the variable limit, and a list this long already
// costs less to bind than the statement costs to prepare.
inline constexpr std::size_t kPathChunk = 500;

// "?,?,?" for n values.
std::string placeholders(std::size_t n);

// Hands each(chunk, list) the paths kPathChunk at a time, in order, list being the chunk's
// placeholders; the first error ends the walk and is its answer.
template <class Path, class Each>
Result<void> for_each_path_chunk(std::span<const Path> paths, Each&& each) {
    for (std::size_t start = 0; start < paths.size(); start += kPathChunk) {
        const auto chunk = paths.subspan(start, std::min(kPathChunk, paths.size() - start));
        if (auto done = each(chunk, placeholders(chunk.size())); !done) return done;
    }
    return {};
}

// Runs sql, whose "?" list is the chunk's, with the chunk's paths bound in order; answers the rows changed.
Result<std::uint64_t> run_for_chunk(sqlite3* conn, const std::string& sql, std::span<const std::string> chunk);

// DELETE FROM <table> WHERE path IN (...) over every chunk of the paths; answers the rows
// deleted (a path listed twice is deleted once). table is a name of the caller's own, never input.
Result<std::uint64_t> delete_rows_by_paths(sqlite3* conn, std::string_view table, std::span<const std::string> paths);

}  // namespace qm::db
