/*
 * Filters messages by target and level and prints those that pass to the error stream; `write`
 * does no filtering itself, so calling it without `enabled` prints at any level.
 */
#include "core/logger.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qm::log {
namespace {

constexpr std::string_view kAppTarget = "quillmere_lib";

// Whole steps only: "quillmere_lib::db" is under "quillmere_lib", but "quillmere_library" is not,
// since "rary" does not start with "::".
bool target_under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::mutex g_stderr_mutex;

}  // namespace

Result<void> init_logging() { return {}; }

bool enabled(std::string_view target, Level level) {
    // Levels grow with detail, so info (3) passes for our targets, while others stop at warn (2).
    const Level limit = target_under(target, kAppTarget) ? Level::info : Level::warn;
    return level <= limit;
}

void write(std::string_view target, Level level, std::string_view message) {
    static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(g_stderr_mutex);
    std::fprintf(stderr, "%s %.*s: %.*s\n", names[static_cast<int>(level)], static_cast<int>(target.size()),
                 target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace qm::log
