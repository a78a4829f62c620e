/*
 * Keeps one JSON document on disk and tells the UI about each save. A save takes the save lock,
 * writes, then takes the sink lock to announce. The sink therefore runs with both locks held, so
 * it must not save to or attach to the same store from inside its call.
 */
#include "bridge/sync_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/log/logger.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::bridge {
namespace {

constexpr std::string_view kLog = "quillmere_bridge::sync";

// Empty text has no such character either, so a file of zero bytes counts as blank.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

void create_parent(const fs::path& file) {
    if (!file.has_parent_path()) return;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);  // a failure shows at the first save
}

}  // namespace

fs::path bridge_dir() { return platform::roaming_data_dir() / "quillmere" / "bridge"; }

std::shared_ptr<SyncStore> SyncStore::in_folder(std::string name, const fs::path& dir) {
    fs::path file = dir / (name + ".json");
    create_parent(file);
    log::info(kLog, "[Bridge::Sync] Store '{}' at {}", name, file.string());
    // The constructor is private, so make_shared cannot reach it. The name is moved only here,
    // after the path and the log line have used it.
    return std::shared_ptr<SyncStore>(new SyncStore(std::move(name), std::move(file)));
}

std::shared_ptr<SyncStore> SyncStore::with_path(std::string name, fs::path file) {
    create_parent(file);
    log::info(kLog, "[Bridge::Sync] Store '{}' at {} (custom path)", name, file.string());
    return std::shared_ptr<SyncStore>(new SyncStore(std::move(name), std::move(file)));
}

SyncStore::SyncStore(std::string name, fs::path file) : name_(std::move(name)), path_(std::move(file)) {}

void SyncStore::attach(EventSink sink) {
    auto held = std::make_shared<const EventSink>(std::move(sink));
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(held);
}

Result<std::optional<std::string>> SyncStore::load_text() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // Only a missing file, or a path whose parent is not a folder, counts as absent. Other
        // failures, such as a denied permission, are errors, so callers do not take an unreadable
        // file for an empty one.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return fail("Read failed: {}: {}", path_.string(), std::strerror(errno));
    }
    auto text = platform::read_file(path_);
    if (!text) return fail("Read failed: {}", text.error().message);
    if (!json::is_valid_utf8(*text)) return fail("Read failed: stream did not contain valid UTF-8");
    if (is_blank(*text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*text));
}

Result<void> SyncStore::write_file(const std::string& text) {
    // Repeated at each write, since the folder may have been removed after the store was built.
    create_parent(path_);
    if (auto w = platform::write_file_atomic(path_, text); !w) return fail("Write tmp failed: {}", w.error().message);
    return {};
}

Result<void> SyncStore::save_with(const std::function<Result<void>()>& write, const json::Value& payload) {
    std::lock_guard lock(save_mutex_);
    return commit(write, payload);
}

Result<void> SyncStore::commit(const std::function<Result<void>()>& write, const json::Value& payload) {
    if (auto r = write(); !r) return r;
    // Still under the save lock: of two saves, the one written last is also announced last.
    announce(payload);
    log::info(kLog, "[Bridge::Sync::{}] Saved", name_);
    return {};
}

void SyncStore::announce(const json::Value& payload) {
    std::lock_guard lock(sink_mutex_);
    if (!sink_) return;
    // Sending cannot throw out of the sink, so a listener's failure does not turn a finished write
    // into a failed save.
    send_event(*sink_, std::string(kSyncChangedPrefix) + name_, payload);
}

}  // namespace qm::bridge
