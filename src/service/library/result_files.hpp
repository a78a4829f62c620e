// result_files: the tagging passes' whole-library results kept in the data folder (auto_tags.json,
// auto_classification.json, both keyed by photo path), their readers, and their following a
// photo that was renamed, moved or deleted. A save replaces the file whole (temp file, flush, rename)
// under one writer lock per file, so a kill mid-write or two passes at once leave one complete
// file; a reader needs no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "db/vec/vec_store.hpp"
#include "platform/error.hpp"
#include "records/json_text.hpp"

namespace qm::service {

// <roaming data folder>/quillmere, the folder both results live in.
std::filesystem::path tagging_data_dir();

inline constexpr std::string_view kAutoTagsFile = "auto_tags.json";
inline constexpr std::string_view kAutoClassificationFile = "auto_classification.json";

// Creates the folder (a failure shows in the write), writes and renames; the system's text.
Result<void> save_result_file(const std::filesystem::path& file, std::string_view text);

struct ResultFileTexts {
    std::string_view read_failed;   // "… {}"
    std::string_view parse_failed;  // "… {}"
};
inline constexpr ResultFileTexts kAutoTagsTexts{"Failed to read auto tags: {}", "Failed to parse auto tags: {}"};
inline constexpr ResultFileTexts kAutoClassificationTexts{"Failed to read auto classification: {}",
                                                          "Failed to parse auto classification: {}"};

// The file's JSON value as it stands; the empty object when the file is not there.
Result<json::Value> read_result_file(const std::filesystem::path& file, const ResultFileTexts& texts);

// Reads the file, lets `change` edit its value and saves it when `change` says it changed
// anything, all under the file's writer lock, so a pass saving meanwhile is never undone. A file
// that is not there is left so.
Result<void> update_result_file(const std::filesystem::path& file, const ResultFileTexts& texts,
                                const std::function<bool(json::Value&)>& change);

// A renamed or moved photo keeps its results: in each result file of `data_dir` that is there,
// the entry of a `from` path goes to its `to` path, and what was kept for a `to` path (a photo
// the move replaced) goes. A file that does not read is left as it is; the first such error is
// answered after both files were tried.
Result<void> move_result_paths(const std::filesystem::path& data_dir, std::span<const db::PhotoMove> moves);
// A photo deleted from the library leaves the results too, as it leaves its tags: the entries of
// `paths` go from each result file of `data_dir` that is there (errors as move_result_paths).
Result<void> forget_result_paths(const std::filesystem::path& data_dir, std::span<const std::string> paths);

}  // namespace qm::service
