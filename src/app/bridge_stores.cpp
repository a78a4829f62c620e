/*
 * Loads and saves two JSON records in the bridge folder and publishes the close prompt. Loading
 * goes through read_store and a decoder, saving through save_store, so both records share the same
 * error texts. The change event for the behaviour record depends on a process-wide flag that
 * starts off.
 */
#include "app/bridge_stores.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "core/ui_events.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"
#include "records/watch_states.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::bridge_stores";

// Off until enable_behavior_change_events runs; a save before that writes the file but emits
// nothing.
std::atomic<bool> g_behavior_events{false};

// No file: nullopt; otherwise the file's text.
Result<std::optional<std::string>> read_store(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::optional<std::string>();
    auto text = platform::read_file(file);
    if (!text) return fail("Read failed: {}", text.error().message);
    return std::optional<std::string>(std::move(*text));
}

Result<void> save_store(std::string_view name, const fs::path& file, const std::string& text) {
    std::error_code ec;
    // The error code is not tested here: if the folder is still missing, the write below fails and
    // reports it.
    fs::create_directories(file.parent_path(), ec);
    auto w = platform::write_file_atomic(file, text);
    if (!w) return fail("Write tmp failed: {}", w.error().message);
    log::info(kLog, "[Bridge::Sync::{}] Saved", name);
    return {};
}

// Three outcomes: an error for a failed read or decode, an empty optional for no file, and the
// record otherwise. Callers must test the Result before the optional.
template <class T>
Result<std::optional<T>> load_record(const fs::path& file, Result<T> (*decode)(std::string_view)) {
    auto text = read_store(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<T>();
    auto record = decode(**text);
    if (!record) return fail("Deserialize failed: {}", record.error().message);
    return std::optional<T>(std::move(*record));
}

}  // namespace

fs::path bridge_dir() { return platform::app_data_dir() / "bridge"; }

Result<std::optional<CloseBehavior>> load_close_behavior(const fs::path& dir) {
    return load_record<CloseBehavior>(dir / "behavior.json", &parse_behavior_state);
}

Result<void> save_close_behavior(const CloseBehavior& b, const fs::path& dir) {
    // The file is written first, so a failed save returns its error and no listener hears of a
    // change that is not on disk.
    if (auto r = save_store("behavior", dir / "behavior.json", behavior_state_file_text(b)); !r) return r;
    if (g_behavior_events.load())
        ui_events::emit("bridge:sync-changed:behavior", nlohmann::json::parse(json::to_text(b)));
    return {};
}

CloseBehavior close_behavior_or_defaults(const fs::path& dir) {
    auto b = load_close_behavior(dir);
    if (b && *b) return **b;
    return CloseBehavior{true, true, false};
}

Result<std::optional<SavedWindowState>> load_window_state(const fs::path& dir) {
    return load_record<SavedWindowState>(dir / "window-state.json", &decode_window_state);
}

Result<void> save_window_state_record(const SavedWindowState& s, const fs::path& dir) {
    return save_store("window-state", dir / "window-state.json", window_state_file_text(s));
}

void enable_behavior_change_events() { g_behavior_events.store(true); }

std::uint64_t publish_close_prompt(const std::optional<std::string>& task_description) {
    static std::mutex mutex;
    static ClosePromptState state;
    // Held through the emit as well, so prompts raised on two threads go out in the order of their
    // request_id.
    std::lock_guard lock(mutex);
    ++state.request_id;
    state.has_running_tasks = task_description.has_value();
    state.task_description = task_description;
    ui_events::emit("bridge:watch:ClosePromptState", nlohmann::json::parse(json::to_text(state)));
    return state.request_id;
}

}  // namespace qm::app
