// data_dirs: where quillmere keeps its files on Linux.
// The roaming folder is $XDG_DATA_HOME when absolute, else $HOME/.local/share, else the
// passwd home's .local/share, else "."; the data folder is that joined with the app name.
// All functions are safe from any thread; the app name is fixed by its first set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::platform {

namespace fs = std::filesystem;

// $HOME when absolute, else the passwd entry's home; empty when neither is.
fs::path home_dir();

// The per-user data root ("roaming application data"); never fails.
fs::path roaming_data_dir();

// First call wins for the life of the process; later calls are ignored.
void set_app_name(std::string_view name);
std::string app_name();  // "quillmere" until set

// The data folder (roaming/app name); created with its parents when missing, errors ignored.
fs::path config_dir();
fs::path app_data_dir();      // the same folder as config_dir
fs::path user_model_dir();    // app_data_dir()/models, not created
fs::path photo_db_path();     // app_data_dir()/photo_db.sqlite

}  // namespace qm::platform
