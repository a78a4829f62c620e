#include "service/tagging/result_files.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"
#include "records/json_reader.hpp"

namespace qm::service {
namespace {

std::mutex& writer_lock(const std::filesystem::path& file) {
    static auto& guard = *new std::mutex;
    static auto& locks = *new std::map<std::filesystem::path, std::unique_ptr<std::mutex>>;
    std::lock_guard g(guard);
    auto& slot = locks[file.lexically_normal()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Lead bytes and lengths only (no overlong or surrogate check): enough to tell a text file
// from a binary one before parsing.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if ((c & 0xF0) == 0xE0) n = 2;
        else if (c >= 0xF0 && c <= 0xF4) n = 3;
        else return false;
        if (s.size() - i - 1 < n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

std::filesystem::path tagging_data_dir() { return platform::roaming_data_dir() / "quillmere"; }

Result<void> save_result_file(const std::filesystem::path& file, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::lock_guard lock(writer_lock(file));
    return platform::write_file_atomic(file, text);
}

Result<json::Value> read_result_file(const std::filesystem::path& file, const ResultFileTexts& texts) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || ec) return json::Value::object();
    auto text = platform::read_file(file);
    if (!text) return fail_text(fmt::format(fmt::runtime(texts.read_failed), text.error().message));
    if (!valid_utf8(*text)) {
        return fail_text(fmt::format(fmt::runtime(texts.read_failed), "stream did not contain valid UTF-8"));
    }
    auto value = json::parse_value(*text);
    if (!value) return fail_text(fmt::format(fmt::runtime(texts.parse_failed), value.error().message));
    return std::move(*value);
}

}  // namespace qm::service
