/*
 * Reads and changes config.json and the close behaviour. Both config.json writers take the config
 * lock before they read the file and keep it until the new one is written, so a change made under
 * that lock in between cannot be lost. Merging works on the raw JSON object, which keeps keys the
 * record does not know, while the AI entry is replaced in the decoded record. The close behaviour
 * relies on its store's update instead.
 */
#include "bridge/settings.hpp"

#include "bridge/stores.hpp"
#include "core/config.hpp"
#include "records/json_reader.hpp"

namespace qm::bridge {
namespace {

// The file as a JSON object and as the record. No file: an empty object and the default record.
struct SettingsFile {
    json::Value object = json::Value::object();
    AppConfig record;
};

Result<SettingsFile> read_settings_file() {
    // An error and an absent file must stay apart here: absent or blank gives defaults that may be
    // written, while an error stops the caller before it replaces a file it could not read.
    auto text = settings_store().load_text();
    if (!text) return fail("config.json 无法读取，已保留原文件，未写入: {}", text.error().message);
    SettingsFile file;
    if (!*text) return file;
    auto value = json::parse_value(**text);
    if (!value || !value->is_object()) {
        return fail("config.json 无法解析，已保留原文件，未写入: {}",
                    value ? std::string("not a JSON object") : value.error().message);
    }
    auto record = core::app_config_from_file_value(*value, settings_store().path().parent_path());
    if (!record) return fail("config.json 无法解析，已保留原文件，未写入: {}", record.error().message);
    file.object = std::move(*value);
    file.record = std::move(*record);
    return file;
}

constexpr std::size_t kMaxOtherKeys = 64;
constexpr std::size_t kMaxOtherKeyBytes = 64;
constexpr std::size_t kMaxOtherValueBytes = 4096;

// Keys the record does not know are the page's own small settings, never a store of any size.
Result<void> check_other_keys(const json::Value& data, const json::Value& merged) {
    // Sizes are checked only for the keys of this call, so a large entry already in the file does
    // not block an unrelated change. The count below is taken over the merged object: with 64
    // unknown keys held, replacing one passes and adding one is refused.
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (match_app_config_key(it.key())) continue;
        if (it.key().size() > kMaxOtherKeyBytes)
            return fail(ErrorCode::invalid_argument, "设置项名称过长（{} 字节），未写入 config.json", it.key().size());
        // Invalid UTF-8 is replaced, as a strict dump would throw. The size is that of the JSON
        // text, quotes and escapes included: a plain text of 4094 letters gives 4096 bytes and
        // just fits.
        const std::size_t bytes = it.value().dump(-1, ' ', false, json::Value::error_handler_t::replace).size();
        if (bytes > kMaxOtherValueBytes)
            return fail(ErrorCode::invalid_argument, "参数 {} 过大（{} 字节），未写入 config.json", it.key(), bytes);
    }
    std::size_t others = 0;
    for (auto it = merged.begin(); it != merged.end(); ++it) others += match_app_config_key(it.key()) ? 0 : 1;
    if (others > kMaxOtherKeys)
        return fail(ErrorCode::invalid_argument, "设置项过多（{} 个未知项），未写入 config.json", others);
    return {};
}

}  // namespace

UiSettings ui_settings() {
    auto view = settings_store().load<UiSettings>();
    if (view && *view) return **view;
    return UiSettings{};
}

Result<void> merge_settings(const json::Value& data) {
    if (!data.is_object()) return fail("设置数据必须是 JSON 对象，未写入 config.json");
    const fs::path dir = settings_store().path().parent_path();
    auto held = core::lock_config();
    auto file = read_settings_file();
    if (!file) return std::unexpected(file.error());

    // Every key of the record, then what else the file holds, then the call's keys.
    json::Value merged = file->object;
    // Replacement is by top-level key and not deep: a nested object in the call drops the members
    // of the old one that it does not repeat.
    for (auto it = data.begin(); it != data.end(); ++it) merged[it.key()] = it.value();
    if (auto ok = check_other_keys(data, merged); !ok) return ok;
    // Known keys go through the record and back, which checks them and gives them their file form.
    // The record does not carry unknown keys, so the loop below copies them over from the merged
    // object.
    auto record = core::app_config_from_file_value(merged, dir);
    if (!record) return fail("设置无效，未写入 config.json: {}", record.error().message);
    auto known = core::app_config_file_value(*record, dir);
    if (!known) return std::unexpected(known.error());
    json::Value stored = std::move(*known);
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (!match_app_config_key(it.key())) stored[it.key()] = it.value();
    }
    // The store's save lock is taken here while the config lock is already held. Code that needs
    // both must take them in this order, or two threads can block each other.
    return settings_store().save_with([&] { return core::write_config_value(stored, held, dir); }, stored);
}

AiConfig ai_config() {
    auto config = core::load_config(settings_store().path().parent_path());
    if (!config) return AiConfig{};
    return config->ai;
}

Result<void> set_ai_config(const json::Value& data) {
    const fs::path dir = settings_store().path().parent_path();
    auto held = core::lock_config();
    auto config = core::load_config(dir);
    if (!config) return fail("config.json 无法解析，已保留原文件，未写入: {}", config.error().message);
    if (data.is_object()) {
        // From the UI a missing provider is empty (the file's reader fills in "local-ort").
        json::Value given = data;
        if (!given.contains("embedding_provider")) given["embedding_provider"] = "";
        if (auto ai = ai_config_from_value(given)) config->ai = std::move(*ai);
    }
    return core::save_config(*config, held, dir);
}

CloseBehavior close_behavior() { return close_behavior_or_defaults(); }

Result<CloseBehavior> set_close_behavior(const json::Value& data, SyncStore& store) {
    return store.update(kDefaultCloseBehavior, [&](CloseBehavior& b) {
        if (!data.is_object() || data.empty()) return;
        // An absent member and one that is not a boolean look the same: no value, and the stored
        // field stays as it is.
        const auto flag = [&](const char* key) -> std::optional<bool> {
            const auto it = data.find(key);
            if (it == data.end() || !it->is_boolean()) return std::nullopt;
            return it->get<bool>();
        };
        const auto minimize = flag("minimize_on_close");
        if (minimize) b.minimize_on_close = *minimize;
        if (auto tray = flag("show_tray_icon")) b.show_tray_icon = *tray;
        // An explicit answer wins over the implied one: minimize_on_close alone sets the prompt as
        // answered, even when its value is false, but with close_action_prompted false beside it
        // the prompt stays open.
        if (auto prompted = flag("close_action_prompted")) b.close_action_prompted = *prompted;
        else if (minimize) b.close_action_prompted = true;
    });
}

}  // namespace qm::bridge
