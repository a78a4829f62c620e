// kernel_files: reading the small text files of /proc and /sys.
// Every layer that reads them takes a root folder ("/" in production) so that tests can
// point it at a fake tree; `under_root` joins a kernel path ("/proc/stat") below that root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

namespace fs = std::filesystem;

fs::path under_root(const fs::path& root, std::string_view kernel_path);

// The whole file (at most 1 MiB, enough for any attribute or /proc/stat); nullopt when unreadable.
std::optional<std::string> read_kernel_file(const fs::path& file);

// The file's text with surrounding whitespace removed.
std::optional<std::string> read_kernel_word(const fs::path& file);

// A non-negative decimal integer, the whole file apart from surrounding whitespace.
std::optional<std::uint64_t> read_kernel_u64(const fs::path& file);

std::string_view trim_ascii(std::string_view text);

}  // namespace qm::platform
