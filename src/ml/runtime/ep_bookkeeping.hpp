// ep_bookkeeping: what the CLIP engine remembers in config.json about execution providers:
// the provider that last started (`cached_ep`), providers that failed in the last 7 days
// (`failed_eps`), whether the first CPU start happened (`ep_probed`) and the provider being
// probed right now (`ep_probe_in_progress`, a crash marker). Each operation is one locked
// read-change-write of config.json; none reports an error: an unreadable file changes
// nothing and a failed save is dropped. The `_at` forms take the current Unix time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace qm::ml {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kFailedEpLifetimeSecs = 604'800;

std::uint64_t unix_now_secs();  // 0 when the clock reads before 1970

void set_cached_ep(const std::string& name, const fs::path& dir = platform::config_dir());
void clear_cached_ep(const fs::path& dir = platform::config_dir());
void set_ep_probed(const fs::path& dir = platform::config_dir());
void mark_ep_failed(const std::string& name, const fs::path& dir = platform::config_dir());
void mark_ep_failed_at(const std::string& name, std::uint64_t now, const fs::path& dir = platform::config_dir());
void reset_failed_ep(const std::string& name, const fs::path& dir = platform::config_dir());
std::vector<FailedEp> active_failed_eps(const fs::path& dir = platform::config_dir());
std::vector<FailedEp> active_failed_eps_at(std::uint64_t now, const fs::path& dir = platform::config_dir());
void set_ep_probe_in_progress(const std::string& name, const fs::path& dir = platform::config_dir());
void clear_ep_probe_in_progress(const fs::path& dir = platform::config_dir());
void recover_interrupted_ep_probe(const fs::path& dir = platform::config_dir());
void recover_interrupted_ep_probe_at(std::uint64_t now, const fs::path& dir = platform::config_dir());

}  // namespace qm::ml
