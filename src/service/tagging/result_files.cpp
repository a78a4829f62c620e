/*
 * Reads, replaces and edits JSON result files, with one mutex per file to order the writers of
 * this process. Saving and updating both take that mutex and write through write_file_atomic;
 * reading takes no lock. An update is a read, a change in memory and a write under a single hold
 * of the mutex.
 */
#include "service/tagging/result_files.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::service {
namespace {

// Paths are normalised first, so "a/./b" and "a/b" share a mutex. Entries are not erased, which
// keeps the returned reference valid after the guard is released.
std::mutex& writer_lock(const std::filesystem::path& file) {
    static auto& guard = *new std::mutex;
    static auto& locks = *new std::map<std::filesystem::path, std::unique_ptr<std::mutex>>;
    std::lock_guard g(guard);
    auto& slot = locks[file.lexically_normal()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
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
    // Held from the read to the write, so that no other save lands in between and is lost. The
    // mutex is not recursive: change must not save or update the same file.
    std::lock_guard lock(writer_lock(file));
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || ec) return {};
    auto value = read_result_file(file, texts);
    if (!value) return std::unexpected(value.error());
    // A change that returns false leaves the file untouched.
    if (!change(*value)) return {};
    return platform::write_file_atomic(file, json::dump(*value));
}

Result<json::Value> read_result_file(const std::filesystem::path& file, const ResultFileTexts& texts) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || ec) return json::Value::object();
    auto text = platform::read_file(file);
    if (!text) return fail_text(fmt::format(fmt::runtime(texts.read_failed), text.error().message));
    if (!json::is_valid_utf8(*text)) {
        return fail_text(fmt::format(fmt::runtime(texts.read_failed), "stream did not contain valid UTF-8"));
    }
    auto value = json::parse_value(*text);
    if (!value) return fail_text(fmt::format(fmt::runtime(texts.parse_failed), value.error().message));
    return std::move(*value);
}

}  // namespace qm::service
