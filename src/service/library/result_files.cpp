/*
 * Edits two JSON objects keyed by photo path, each loaded whole, changed in memory and written
 * back whole. Moving and forgetting paths both hand a callback to update_result_file, which holds
 * the file's lock from the read to the write. Reading takes no lock itself, so it can run inside
 * that section. The locks live in a table shared by the whole process and are found by path.
 */
#include "service/library/result_files.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::service {
namespace {

std::mutex& writer_lock(const std::filesystem::path& file) {
    // Both statics are allocated and never freed, so a thread still saving while the process exits
    // does not meet a destroyed mutex.
    static auto& guard = *new std::mutex;
    static auto& locks = *new std::map<std::filesystem::path, std::unique_ptr<std::mutex>>;
    std::lock_guard g(guard);
    // Spellings such as a/./b and a/b share one lock, but a relative and an absolute path to one
    // file do not.
    auto& slot = locks[file.lexically_normal()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Every move at once, so a swap or a chain within one batch lands each entry where its photo is.
bool move_entries(json::Value& results, std::span<const db::PhotoMove> moves) {
    if (!results.is_object()) return false;
    // With moves a→b and b→c, both entries are taken out first, then a, b and c are erased, then b
    // gets a's entry and c gets b's. Moving one at a time would overwrite b's entry before it was
    // read.
    std::vector<std::pair<const db::PhotoMove*, json::Value>> taken;
    for (const auto& m : moves) {
        const auto it = results.find(m.from);
        if (it != results.end()) taken.emplace_back(&m, std::move(*it));
    }
    bool changed = false;
    // The erase stands left of the || so that it still runs once changed is true.
    for (const auto& m : moves) changed = (results.erase(m.from) > 0) || changed;
    for (const auto& m : moves) changed = (results.erase(m.to) > 0) || changed;
    for (auto& [m, entry] : taken) results[m->to] = std::move(entry);
    return changed;
}

}  // namespace

std::filesystem::path tagging_data_dir() { return platform::roaming_data_dir() / "quillmere"; }

Result<void> save_result_file(const std::filesystem::path& file, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::lock_guard lock(writer_lock(file));
    return platform::write_file_atomic(file, text);
}

Result<void> update_result_file(const std::filesystem::path& file, const ResultFileTexts& texts,
                                const std::function<bool(json::Value&)>& change) {
    // The mutex is not recursive: a `change` that saves or updates the same file would deadlock.
    std::lock_guard lock(writer_lock(file));
    std::error_code ec;
    // Checked here because read_result_file answers an absent file with an empty object, which
    // `change` could then cause to be written.
    if (!std::filesystem::exists(file, ec) || ec) return {};
    auto value = read_result_file(file, texts);
    if (!value) return std::unexpected(value.error());
    if (!change(*value)) return {};
    return platform::write_file_atomic(file, json::dump(*value));
}

Result<void> move_result_paths(const std::filesystem::path& data_dir, std::span<const db::PhotoMove> moves) {
    if (moves.empty()) return {};
    Result<void> first;
    for (const auto& [name, texts] : {std::pair{kAutoTagsFile, kAutoTagsTexts},
                                      std::pair{kAutoClassificationFile, kAutoClassificationTexts}}) {
        auto done = update_result_file(data_dir / name, texts,
                                       [&](json::Value& results) { return move_entries(results, moves); });
        // Only the first error is kept, and the loop goes on to the other file.
        if (!done && first) first = std::move(done);
    }
    return first;
}

Result<void> forget_result_paths(const std::filesystem::path& data_dir, std::span<const std::string> paths) {
    if (paths.empty()) return {};
    Result<void> first;
    for (const auto& [name, texts] : {std::pair{kAutoTagsFile, kAutoTagsTexts},
                                      std::pair{kAutoClassificationFile, kAutoClassificationTexts}}) {
        auto done = update_result_file(data_dir / name, texts, [&](json::Value& results) {
            if (!results.is_object()) return false;
            bool changed = false;
            for (const auto& p : paths) changed = (results.erase(p) > 0) || changed;
            return changed;
        });
        if (!done && first) first = std::move(done);
    }
    return first;
}

Result<json::Value> read_result_file(const std::filesystem::path& file, const ResultFileTexts& texts) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || ec) return json::Value::object();
    auto text = platform::read_file(file);
    if (!text) return fail_text(fmt::format(fmt::runtime(texts.read_failed), text.error().message));
    // Checked before parsing, so bad bytes are reported with the read_failed text, not
    // parse_failed.
    if (!json::is_valid_utf8(*text)) {
        return fail_text(fmt::format(fmt::runtime(texts.read_failed), "stream did not contain valid UTF-8"));
    }
    auto value = json::parse_value(*text);
    if (!value) return fail_text(fmt::format(fmt::runtime(texts.parse_failed), value.error().message));
    return std::move(*value);
}

}  // namespace qm::service
