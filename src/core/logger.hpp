// logger: the process-wide log pipeline. Every message has a level and a target
// (the module path under "quillmere_lib", e.g. "quillmere_lib::db::vec_store");
// the filter passes or drops it by the longest matching `::` prefix of the target.
// Until init_logging runs, passing messages go to the error stream only.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace qm::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Sets up the daily files under the data folder's `logs`, the filter and the
// terminate/fatal-signal hooks. Called once, by start-up; workers never call it.
Result<void> init_logging();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::error, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::warn, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::info, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::debug, f, std::forward<Args>(a)...);
}

}  // namespace qm::log
