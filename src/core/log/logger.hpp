// logger: the process-wide log pipeline. Every message has a level and a target
// (the module path under "quillmere_lib", e.g. "quillmere_lib::db::vec_store");
// the filter passes or drops it by the longest matching `::` prefix of the target.
// Until init_logging runs, passing messages go to the error stream only; worker and probe
// processes call discard_all_messages instead and log nothing. Safe from any thread.
#pragma once

#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/formatter.h>

#include "core/log/log_file.hpp"
#include "core/log/log_filter.hpp"
#include "platform/error.hpp"

namespace qm::log {

// What init_logging sets up; log_options_from_env() is the application's choice.
struct LogOptions {
    fs::path folder;          // the data folder's "logs"
    Filter filter;            // QUILLMERE_LOG, else the default (QUILLMERE_DEBUG picks debug)
    bool color = true;        // false when NO_COLOR is non-empty
    bool backtrace = false;   // QUILLMERE_BACKTRACE=1: for the panic hook start-up installs next
    SystemClock clock = {};   // empty: the system clock
};
LogOptions log_options_from_env();

// Daily files in the data folder's `logs` (seven kept), the error stream and the filter. Called
// once, by start-up, which then installs the panic hook over log_file_fd; later calls change
// nothing. Never fails: without a usable log folder it says so on the error stream and logs there alone.
Result<void> init_logging();
Result<void> init_logging(const LogOptions& options);

// For the worker and probe processes, which set up no logging: from now on no message reaches
// any output (nor does anything logged through spdlog's default logger), so their standard
// streams carry only their protocol and their own diagnostic lines. Call before any thread logs.
void discard_all_messages();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// The line layout: "2025-03-01T08:30:12.123456Z  INFO target: message" (UTC), one line a
// message: its line breaks and other control characters written as escapes ("\n", "\x1b").
std::unique_ptr<spdlog::formatter> make_line_formatter();

// The current log file's descriptor, -1 before init_logging or without a file.
int log_file_fd();

template <class... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(target, level)) return;
    fmt::memory_buffer message;  // a message of usual length is formatted without an allocation
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    write(target, level, std::string_view(message.data(), message.size()));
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
