#include "platform/meminfo.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/kernel_files.hpp"

namespace qm::platform {
namespace {

// The value of a "Key:   12345 kB" line, in bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::string_view rest = trim_ascii(line.substr(key.size() + 1));
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc()) return std::nullopt;
        std::string_view unit = trim_ascii(std::string_view(ptr, rest.data() + rest.size() - ptr));
        if (unit.empty()) return value;
        // A figure too large to be bytes is no figure, not a wrapped small one.
        if (unit != "kB" || value > UINT64_MAX / 1024) return std::nullopt;
        return value * 1024;
    }
    return std::nullopt;
}

}  // namespace

Result<MemInfo> read_meminfo(const fs::path& root) {
    const fs::path file = under_root(root, "/proc/meminfo");
    auto text = read_kernel_file(file);
    if (!text) return fail("cannot read {}", file.string());
    auto total = meminfo_field(*text, "MemTotal");
    if (!total) return fail("no MemTotal in {}", file.string());
    auto available = meminfo_field(*text, "MemAvailable");
    if (!available) {
        // Kernels before 3.14: the page cache fills free memory, so free alone reads as a
        // machine always out of memory; buffers and cache are given back on demand.
        const auto free_bytes = meminfo_field(*text, "MemFree");
        if (free_bytes) {
            const auto add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
            available = add(add(*free_bytes, meminfo_field(*text, "Buffers").value_or(0)),
                            meminfo_field(*text, "Cached").value_or(0));
        }
    }
    // Without any figure of free memory nothing is known to be in use (fail-open).
    return MemInfo{.total_bytes = *total, .available_bytes = std::min(available.value_or(*total), *total)};
}

unsigned memory_load_percent(const MemInfo& info) {
    if (info.total_bytes == 0) return 0;
    const std::uint64_t used = info.total_bytes - std::min(info.available_bytes, info.total_bytes);
    // 128-bit product: 100 x a multi-TiB byte count still fits.
    return static_cast<unsigned>(static_cast<unsigned __int128>(used) * 100 / info.total_bytes);
}

std::optional<double> read_memory_pressure_avg10(const fs::path& root) {
    auto text = read_kernel_file(under_root(root, "/proc/pressure/memory"));
    if (!text) return std::nullopt;
    std::string_view view(*text);
    if (!view.starts_with("some ")) return std::nullopt;
    const auto at = view.find("avg10=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view number = view.substr(at + 6);
    number = number.substr(0, number.find_first_of(" \n"));
    double value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> read_resident_bytes(const fs::path& root, std::string_view pid) {
    auto text = read_kernel_file(under_root(root, "/proc") / std::string(pid) / "statm");
    if (!text) return std::nullopt;
    std::string_view view = trim_ascii(*text);
    const auto space = view.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    view = view.substr(space + 1);
    std::uint64_t pages = 0;
    auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), pages);
    if (ec != std::errc()) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    return pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace qm::platform
