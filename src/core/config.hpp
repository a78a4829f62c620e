// config: the settings file config.json in the data folder; its only reader and writers.
// Every writer (save_config, edit_config and the settings synced store's whole-object write)
// runs under one process-wide lock, refuses to replace a config.json that exists but cannot
// be read or parsed (the user's settings are never swapped for defaults), refuses a value that
// core/setting_checks refuses for what the write changes, and stores through
// a temp file that is flushed and renamed over the target. Readers take no lock: a rename
// shows them the old or the new file. In the file api_key is always the protected form
// (platform/secret_box, key file "config.key" beside it); every record in memory holds it
// in the clear. The folder argument defaults to the data folder; tests point it elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/data_dirs.hpp"
#include "platform/error.hpp"
#include "records/app_config_record.hpp"

namespace qm::core {

namespace fs = std::filesystem;

fs::path config_path(const fs::path& dir = platform::config_dir());      // dir/config.json
fs::path config_key_path(const fs::path& dir = platform::config_dir());  // dir/config.key

// No file: the default record (AppConfig{}), nothing created. A file that cannot be read or
// parsed: the parser's error text.
Result<AppConfig> load_config(const fs::path& dir = platform::config_dir());

// The one lock of config.json writers. Hold it across a read-change-write.
using ConfigLock = std::unique_lock<std::mutex>;
[[nodiscard]] ConfigLock lock_config();

Result<void> save_config(const AppConfig& config, const fs::path& dir = platform::config_dir());
Result<void> save_config(const AppConfig& config, const ConfigLock& held, const fs::path& dir = platform::config_dir());

// Load, change, save under the lock. `change` returns whether anything needs saving. Refuses
// (changing nothing) when the file cannot be read. Answers whether the file was written.
Result<bool> edit_config(const std::function<bool(AppConfig&)>& change, const fs::path& dir = platform::config_dir());

// For the settings synced store, which keeps the file as a generic JSON object: the record's
// object form as it goes to the file (api_key protected), the record back from such an
// object (api_key opened), and the write of a whole object (pretty, api_key protected when
// it is plain, same refusal and atomic store as save_config; the caller holds the lock).
Result<json::Value> app_config_file_value(const AppConfig& config, const fs::path& dir = platform::config_dir());
Result<AppConfig> app_config_from_file_value(const json::Value& value, const fs::path& dir = platform::config_dir());
Result<void> write_config_value(const json::Value& settings, const ConfigLock& held,
                                const fs::path& dir = platform::config_dir());

// Folds the earlier layout's bridge/settings.json into config.json once; never fails.
void migrate_legacy_settings(const fs::path& dir = platform::config_dir());

}  // namespace qm::core
