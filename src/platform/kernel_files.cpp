/*
 * Loads small kernel text files and parses them in layers: read_kernel_u64 builds on
 * read_kernel_word, which trims what read_kernel_file returns. A failure at any layer becomes
 * nullopt.
 */
#include "platform/kernel_files.hpp"

#include <charconv>
#include <cstdio>
#include <memory>

namespace qm::platform {

// Leading slashes are removed because joining an absolute path would discard the root: /fake and
// /proc/stat give /fake/proc/stat.
fs::path under_root(const fs::path& root, std::string_view kernel_path) {
    while (!kernel_path.empty() && kernel_path.front() == '/') kernel_path.remove_prefix(1);
    return root / fs::path(kernel_path);
}

std::optional<std::string> read_kernel_file(const fs::path& file) {
    // stdio rather than a size-first read: /proc and /sys files report a size of 0 or 4096.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!f) return std::nullopt;
    constexpr std::size_t kLimit = 1 << 20;
    std::string text;
    char buf[4096];
    // The limit is 256 full buffers of 4096 bytes, so the text stops at exactly 1 MiB; longer
    // files are cut without an error.
    while (text.size() < kLimit) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        text.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) return std::nullopt;
    return text;
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    // For "  42\n" first is 2 and last is 3, giving a length of 2.
    return text.substr(first, last - first + 1);
}

std::optional<std::string> read_kernel_word(const fs::path& file) {
    auto text = read_kernel_file(file);
    if (!text) return std::nullopt;
    return std::string(trim_ascii(*text));
}

std::optional<std::uint64_t> read_kernel_u64(const fs::path& file) {
    auto word = read_kernel_word(file);
    if (!word || word->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = word->data() + word->size();
    auto [ptr, ec] = std::from_chars(word->data(), end, value);
    // Must use up the whole word: "12 kB" stops after 12 and is refused, as are "-1" and values
    // beyond 64 bits.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace qm::platform
