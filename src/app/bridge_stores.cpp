#include "app/bridge_stores.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "core/ui_events.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::bridge_stores";

using nlohmann::ordered_json;

std::atomic<bool> g_behavior_events{false};

Result<std::optional<ordered_json>> load_store(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::optional<ordered_json>();
    auto text = platform::read_file(file);
    if (!text) return fail("Read failed: {}", text.error().message);
    try {
        return std::optional<ordered_json>(ordered_json::parse(*text));
    } catch (const std::exception& e) {
        return fail("Deserialize failed: {}", e.what());
    }
}

Result<void> save_store(std::string_view name, const fs::path& file, const ordered_json& value) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    auto w = platform::write_file_atomic(file, value.dump(2));
    if (!w) return fail("Write tmp failed: {}", w.error().message);
    log::info(kLog, "[Bridge::Sync::{}] Saved", name);
    return {};
}

template <class T>
Result<T> field(const ordered_json& j, const char* key) {
    if (!j.is_object() || !j.contains(key)) return fail("Deserialize failed: missing field `{}`", key);
    try {
        return j.at(key).get<T>();
    } catch (const std::exception& e) {
        return fail("Deserialize failed: {}", e.what());
    }
}

}  // namespace

fs::path bridge_dir() { return platform::app_data_dir() / "bridge"; }

Result<std::optional<CloseBehavior>> load_close_behavior(const fs::path& dir) {
    auto j = load_store(dir / "behavior.json");
    if (!j) return std::unexpected(j.error());
    if (!*j) return std::optional<CloseBehavior>();
    CloseBehavior b;
    auto m = field<bool>(**j, "minimize_on_close");
    auto s = field<bool>(**j, "show_tray_icon");
    auto p = field<bool>(**j, "close_action_prompted");
    if (!m) return std::unexpected(m.error());
    if (!s) return std::unexpected(s.error());
    if (!p) return std::unexpected(p.error());
    b.minimize_on_close = *m;
    b.show_tray_icon = *s;
    b.close_action_prompted = *p;
    return std::optional<CloseBehavior>(b);
}

Result<void> save_close_behavior(const CloseBehavior& b, const fs::path& dir) {
    ordered_json j;
    j["minimize_on_close"] = b.minimize_on_close;
    j["show_tray_icon"] = b.show_tray_icon;
    j["close_action_prompted"] = b.close_action_prompted;
    if (auto r = save_store("behavior", dir / "behavior.json", j); !r) return r;
    if (g_behavior_events.load()) ui_events::emit("bridge:sync-changed:behavior", j);
    return {};
}

CloseBehavior close_behavior_or_defaults(const fs::path& dir) {
    auto b = load_close_behavior(dir);
    if (b && *b) return **b;
    return CloseBehavior{};
}

Result<std::optional<SavedWindowState>> load_window_state(const fs::path& dir) {
    auto j = load_store(dir / "window-state.json");
    if (!j) return std::unexpected(j.error());
    if (!*j) return std::optional<SavedWindowState>();
    SavedWindowState s;
    auto x = field<std::int32_t>(**j, "x");
    auto y = field<std::int32_t>(**j, "y");
    auto w = field<double>(**j, "width");
    auto h = field<double>(**j, "height");
    auto m = field<bool>(**j, "maximized");
    if (!x || !y || !w || !h || !m) {
        for (auto* e : {x ? nullptr : &x.error(), y ? nullptr : &y.error(), w ? nullptr : &w.error(),
                        h ? nullptr : &h.error(), m ? nullptr : &m.error()})
            if (e) return std::unexpected(*e);
    }
    s.x = *x;
    s.y = *y;
    s.width = *w;
    s.height = *h;
    s.maximized = *m;
    return std::optional<SavedWindowState>(s);
}

Result<void> save_window_state_record(const SavedWindowState& s, const fs::path& dir) {
    ordered_json j;
    j["x"] = s.x;
    j["y"] = s.y;
    j["width"] = s.width;
    j["height"] = s.height;
    j["maximized"] = s.maximized;
    return save_store("window-state", dir / "window-state.json", j);
}

void enable_behavior_change_events() { g_behavior_events.store(true); }

std::uint64_t publish_close_prompt(const std::optional<std::string>& task_description) {
    static std::mutex mutex;
    static std::uint64_t request_id = 0;
    ordered_json j;
    std::lock_guard lock(mutex);
    ++request_id;
    j["request_id"] = request_id;
    j["has_running_tasks"] = task_description.has_value();
    if (task_description) j["task_description"] = *task_description;
    ui_events::emit("bridge:watch:ClosePromptState", j);
    return request_id;
}

}  // namespace qm::app
