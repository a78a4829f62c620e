/*
 * Reads and writes config.json, turning it into an AppConfig and back. A load takes the file's
 * text, parses it and opens the protected api_key. A write runs under the one mutex, reads the
 * present file first and refuses to go on if that fails, checks the changed settings, protects the
 * key and then replaces the file. Record saves and whole-object writes share these helpers, so the
 * same refusals apply to both.
 */
#include "core/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/log/logger.hpp"
#include "core/setting_checks.hpp"
#include "platform/file_io.hpp"
#include "platform/secret_box.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::config";

// Not recursive: a thread that already holds it must use the overloads taking a ConfigLock, or it
// blocks on itself.
std::mutex g_config_mutex;

// The file's text, or none when there is no file.
Result<std::optional<std::string>> read_config_text(const fs::path& dir) {
    const fs::path path = config_path(dir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing file or folder counts as "no file". Any other stat error, such as denied
        // access, must stay an error, or a save would take existing settings for absent ones.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return fail("{}: {}", path.string(), std::strerror(errno));
    }
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    if (!json::is_valid_utf8(*text)) return fail_text("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*text));
}

// Changes the record in place. A key that cannot be opened becomes unset instead of failing the
// load, so the other settings stay usable.
void open_api_key(AppConfig& config, const fs::path& dir) {
    auto& key = config.ai.api_key;
    if (!key || !platform::is_protected_secret(*key)) return;  // a plain key from an older file reads as is
    auto plain = platform::unprotect_secret(*key, config_key_path(dir));
    if (plain) {
        key = std::move(*plain);
        return;
    }
    log::warn(kLog, "[Config] The stored api_key cannot be opened ({}); it reads as unset until entered again",
              plain.error().message);
    key.reset();
}

// Replaces the key in place with its protected form, so callers pass a copy and keep their own
// record in the clear. An unset key stays unset; on failure the key is untouched and the caller
// must not write.
Result<void> close_api_key(std::optional<std::string>& key, const fs::path& dir) {
    if (!key) return {};
    auto sealed = platform::protect_secret(*key, config_key_path(dir));
    if (!sealed) return fail("api_key could not be protected, settings not written: {}", sealed.error().message);
    key = std::move(*sealed);
    return {};
}

// What config.json holds now: its value (none when there is no file) and its record (api_key as
// stored), the base every write's changes are judged against.
struct StoredFile {
    std::optional<json::Value> value;
    AppConfig record;
};

// A config.json that exists but does not read is the user's only copy of their settings.
Result<StoredFile> check_replaceable(const fs::path& dir) {
    // The text is parsed twice: as a record, to judge setting changes, and as plain JSON, to find
    // keys the record has no place for. With no file the result is a default record and no value.
    auto text = read_config_text(dir);
    if (!text) return fail("config.json 无法读取，已保留原文件，未写入: {}", text.error().message);
    if (!*text) return StoredFile{};
    auto parsed = parse_app_config(**text);
    if (!parsed) return fail("config.json 无法解析，已保留原文件，未写入: {}", parsed.error().message);
    auto value = json::parse_value(**text);
    if (!value) return fail("config.json 无法解析，已保留原文件，未写入: {}", value.error().message);
    return StoredFile{std::move(*value), std::move(*parsed)};
}

// The record's text, plus the keys of the file that this build does not know (a newer version's
// settings, a user's own), which a save must not drop.
std::string text_keeping_unknown_keys(const AppConfig& stored, const std::optional<json::Value>& file) {
    // Only an object has key names to carry over; a file in another form is replaced by the
    // record's text alone.
    if (!file || !file->is_object()) return app_config_to_text(stored);
    json::Value value = app_config_to_value(stored);
    bool extra = false;
    for (auto it = file->begin(); it != file->end(); ++it) {
        // For keys the record knows, its new value wins over the file's old one.
        if (match_app_config_key(it.key())) continue;
        value[it.key()] = it.value();
        extra = true;
    }
    return extra ? json::dump_pretty(value) : app_config_to_text(stored);
}

Result<void> store(const fs::path& dir, std::string_view text) {
    std::error_code ec;
    // The error is dropped here because the write below fails by itself if the folder is not
    // there.
    fs::create_directories(dir, ec);
    // Mode 0600 lets only the owner read or write the file.
    return platform::write_file_atomic(config_path(dir), text, 0600);
}

}  // namespace

fs::path config_path(const fs::path& dir) { return dir / "config.json"; }
fs::path config_key_path(const fs::path& dir) { return dir / "config.key"; }

Result<AppConfig> load_config(const fs::path& dir) {
    auto text = read_config_text(dir);
    if (!text) return std::unexpected(text.error());
    // A first run ends here, before any key is opened.
    if (!*text) return AppConfig{};
    auto config = parse_app_config(**text);
    if (!config) return config;
    open_api_key(*config, dir);
    return config;
}

ConfigLock lock_config() { return ConfigLock(g_config_mutex); }

// Takes the lock itself, so it must not be called from inside edit_config's callback or while
// holding lock_config().
Result<void> save_config(const AppConfig& config, const fs::path& dir) {
    auto held = lock_config();
    return save_config(config, held, dir);
}

// The caller's lock must span its own load as well, or another writer's change in between is lost.
// Every check and the key protection come before the store, so a refusal leaves config.json as it
// was.
Result<void> save_config(const AppConfig& config, const ConfigLock& held, const fs::path& dir) {
    (void)held;
    auto file = check_replaceable(dir);
    if (!file) return std::unexpected(file.error());
    if (auto ok = check_setting_changes(file->record, config); !ok) return ok;
    // Protection works on a copy; the caller's record keeps the clear key.
    AppConfig stored = config;
    if (auto r = close_api_key(stored.ai.api_key, dir); !r) return r;
    return store(dir, text_keeping_unknown_keys(stored, file->value));
}

// One lock covers load, change and save, so two edits cannot overwrite each other. The callback
// runs under that lock and must not call anything that takes it again. If it returns false, its
// changes to the record are discarded.
Result<bool> edit_config(const std::function<bool(AppConfig&)>& change, const fs::path& dir) {
    auto held = lock_config();
    auto config = load_config(dir);
    if (!config) return std::unexpected(config.error());
    if (!change(*config)) return false;
    if (auto r = save_config(*config, held, dir); !r) return std::unexpected(r.error());
    return true;
}

Result<json::Value> app_config_file_value(const AppConfig& config, const fs::path& dir) {
    AppConfig stored = config;
    if (auto r = close_api_key(stored.ai.api_key, dir); !r) return std::unexpected(r.error());
    return app_config_to_value(stored);
}

Result<AppConfig> app_config_from_file_value(const json::Value& value, const fs::path& dir) {
    auto config = app_config_from_value(value);
    if (!config) return config;
    open_api_key(*config, dir);
    return config;
}

// The settings are parsed only to validate them; the object itself is what gets stored, so keys
// the record does not know survive. Keys found only in the present file are not merged in.
Result<void> write_config_value(const json::Value& settings, const ConfigLock& held, const fs::path& dir) {
    (void)held;
    // A file the loader cannot read would turn every later setting into defaults.
    auto readable = app_config_from_value(settings);
    if (!readable) return fail("设置无效，未写入 config.json: {}", readable.error().message);
    auto file = check_replaceable(dir);
    if (!file) return std::unexpected(file.error());
    if (auto ok = check_setting_changes(file->record, *readable); !ok) return ok;
    json::Value stored = settings;
    json::Value* ai_slot = nullptr;
    if (stored.is_object() && stored.contains("ai")) ai_slot = &stored["ai"];
    // In the array form the ai section is element 17, so the array needs at least 18 elements.
    // Inside ai, in its own array form, api_key is element 2.
    if (stored.is_array() && stored.size() > 17) ai_slot = &stored[17];  // the positional form
    if (ai_slot != nullptr) {
        json::Value& ai = *ai_slot;
        json::Value* key = nullptr;
        if (ai.is_object() && ai.contains("api_key")) key = &ai["api_key"];
        if (ai.is_array() && ai.size() >= 3) key = &ai[2];
        // A null key has nothing to protect, and one already in protected form goes to the file as
        // it is.
        if (key != nullptr && key->is_string() && !platform::is_protected_secret(key->get_ref<const std::string&>())) {
            std::optional<std::string> secret = key->get<std::string>();
            if (auto r = close_api_key(secret, dir); !r) return r;
            *key = *secret;
        }
    }
    return store(dir, json::dump_pretty(stored));
}

// Merges the old file's keys over the current settings, saves the result and only then removes the
// old file. A crash between save and removal merely repeats the merge at the next call.
void migrate_legacy_settings(const fs::path& dir) {
    const fs::path legacy = dir / "bridge" / "settings.json";
    std::error_code ec;
    if (!fs::exists(fs::status(legacy, ec)) || ec) return;
    auto text = platform::read_file(legacy);
    // A file that cannot be read is left for a later call; one that is not a JSON object is
    // removed below, since it holds nothing to merge.
    if (!text) return;
    auto value = json::parse_value(*text);
    if (!value || !value->is_object()) {
        fs::remove(legacy, ec);
        return;
    }
    auto held = lock_config();
    auto current = load_config(dir);
    // Defaults stand in when config.json does not load, but they do not replace it: save_config
    // meets the same failure, refuses, and the old file is kept.
    json::Value merged = app_config_to_value(current ? *current : AppConfig{});
    // The merge is one level deep: an old "ai" object replaces the whole current one, not just the
    // fields it names.
    for (auto it = value->begin(); it != value->end(); ++it) merged[it.key()] = it.value();
    auto config = app_config_from_value(merged);
    if (!config) {
        fs::remove(legacy, ec);
        return;
    }
    // When config.json cannot be written the legacy file is the only copy of those settings.
    if (auto r = save_config(*config, held, dir); !r) {
        log::warn(kLog, "[Config] Legacy bridge/settings.json kept: {}", r.error().message);
        return;
    }
    log::info(kLog, "[Config] Migrated legacy bridge/settings.json into config.json");
    fs::remove(legacy, ec);
}

}  // namespace qm::core
