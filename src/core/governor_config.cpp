/*
 * Converts the two thresholds between JSON and a struct, and loads and saves them as a file.
 * Loading passes the text through parse_governor_config(), which catches syntax errors and
 * repeated keys, then through governor_config_from_value(), which checks shape and types. Saving
 * formats the text, writes and syncs a temp file, then renames it over the target.
 */
#include "core/governor_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <fstream>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/data_dirs.hpp"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCpu = "cpu_threshold";
constexpr std::string_view kMemory = "memory_threshold";

// Unsigned is tested first because is_number_integer() is true for unsigned values too. Read as
// int64, 18446744073709551615 would turn into -1.
Result<float> threshold_value(const json& v, std::string_view key) {
    if (!v.is_number()) return fail("invalid type for `{}`: expected a number, found {}", key, v.type_name());
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    return static_cast<float>(v.get<double>());
}

// Without a precision argument, to_chars gives the fewest digits that read back as the same float,
// so 0.85f gives "0.85". JSON has no infinity or NaN, hence null.
std::string shortest_float(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "null";
}

}  // namespace

Result<ResourceGovernorConfig> governor_config_from_value(const json& value) {
    if (value.is_array()) {
        // The array form is positional, cpu first, so the length must match exactly.
        if (value.size() != 2) return fail("invalid length {}, expected an array of 2 numbers", value.size());
        auto cpu = threshold_value(value[0], kCpu);
        if (!cpu) return std::unexpected(cpu.error());
        auto memory = threshold_value(value[1], kMemory);
        if (!memory) return std::unexpected(memory.error());
        return ResourceGovernorConfig{*cpu, *memory};
    }
    if (!value.is_object()) return fail("invalid type: expected a governor config object, found {}", value.type_name());
    std::optional<float> cpu, memory;
    for (const auto& [key, member] : value.items()) {
        std::optional<float>* slot = key == kCpu ? &cpu : key == kMemory ? &memory : nullptr;
        // Unknown keys are skipped before their value is looked at, so it may be of any type.
        if (slot == nullptr) continue;
        auto v = threshold_value(member, key);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
    }
    if (!cpu) return fail("missing field `{}`", kCpu);
    if (!memory) return fail("missing field `{}`", kMemory);
    return ResourceGovernorConfig{*cpu, *memory};
}

Result<ResourceGovernorConfig> parse_governor_config(std::string_view text) {
    // A parsed tree keeps one value per key, so repeats of the known keys are caught while parsing.
    std::optional<std::string> duplicate;
    bool root_is_object = false;
    int seen_cpu = 0, seen_memory = 0;
    // The parser reports the root object's start at depth 0 and its keys at depth 1. A
    // "cpu_threshold" inside a nested object comes at depth 2 or more and is not counted.
    auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 0 && event == json::parse_event_t::object_start) root_is_object = true;
        if (root_is_object && depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            int* count = key == kCpu ? &seen_cpu : key == kMemory ? &seen_memory : nullptr;
            if (count != nullptr && ++*count == 2 && !duplicate) duplicate = key;
        }
        // Returning false would drop the element from the parsed tree.
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), watch_keys);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    // Checked before the tree is read, so a repeated key is reported ahead of a wrong type or a
    // missing field.
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return governor_config_from_value(value);
}

std::string governor_config_file_text(const ResourceGovernorConfig& config) {
    return "{\n  \"cpu_threshold\": " + shortest_float(config.cpu_threshold) + ",\n  \"memory_threshold\": " +
           shortest_float(config.memory_threshold) + "\n}";
}

json governor_config_to_json(const ResourceGovernorConfig& config) {
    auto number = [](float v) -> json {
        // Must return before stod, which throws on the text "null".
        if (!std::isfinite(v)) return nullptr;
        return std::stod(shortest_float(v));
    };
    json out = json::object();
    out["cpu_threshold"] = number(config.cpu_threshold);
    out["memory_threshold"] = number(config.memory_threshold);
    return out;
}

fs::path governor_config_path() {
    return platform::roaming_data_dir() / "clip-quillmere" / "tarnwick" / "governor.json";
}

ResourceGovernorConfig load_governor_config(const fs::path& file) {
    std::error_code ec;
    // Two levels up from the file: the folder that holds the file itself is left for
    // save_governor_config() to create.
    fs::create_directories(file.parent_path().parent_path(), ec);
    // With an error code, exists() does not throw, and a failed check counts as a missing file.
    if (!fs::exists(file, ec)) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // The extra parentheses keep this from being read as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return parse_governor_config(text).value_or(ResourceGovernorConfig{});
}

Result<void> save_governor_config(const ResourceGovernorConfig& config, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A rename cannot cross file systems, so the temp file sits next to its target.
    const fs::path temp = file.string() + ".tmp";
    const std::string text = governor_config_file_text(config);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("{}: {}", temp.string(), std::strerror(errno));
    std::size_t done = 0;
    // write() may take only part of the text, so the loop goes on from the bytes already done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A write that returns 0 need not set errno, so EIO stands in when errno is 0.
    const int write_errno = done == text.size() ? 0 : (errno != 0 ? errno : EIO);
    // Synced before the rename, so the new name does not point at data that is still unwritten.
    const bool synced = write_errno == 0 && ::fsync(fd) == 0;
    // Saved now because close() may change errno.
    const int sync_errno = errno;
    ::close(fd);
    if (write_errno != 0 || !synced) {
        // The target has not been touched yet, so the earlier settings survive a failed write.
        fs::remove(temp, ec);
        return fail("{}: {}", temp.string(), std::strerror(write_errno != 0 ? write_errno : sync_errno));
    }
    fs::rename(temp, file, ec);
    if (ec) {
        // Copied first because the remove below reuses ec.
        const std::string message = ec.message();
        fs::remove(temp, ec);
        return fail("{}: {}", file.string(), message);
    }
    return {};
}

}  // namespace qm::core
