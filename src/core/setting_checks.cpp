/*
 * Judges a changed configuration against the stored one, field by field, and answers either an
 * empty success or the first refusal it meets. check_setting_changes walks the fields in a fixed
 * order; the helpers skip what equals the stored value and hand changed texts to check_text, which
 * bounds the length before it looks for control characters. The public single-value checks take no
 * stored value, so their callers decide whether anything changed. Neither configuration is
 * modified and no state is kept between calls.
 */
#include "core/setting_checks.hpp"

#include <algorithm>
#include <string>

#include "core/path_rules.hpp"
#include "platform/model_http.hpp"
#include "platform/secret_box.hpp"
#include "records/json_writer.hpp"

namespace qm::core {
namespace {

constexpr std::size_t kShownBytes = 80;

// A refused value as it reads in the error text: quoted, control characters escaped, cut short
// (at a character boundary) so a megabyte never travels back in the answer.
std::string shown(std::string_view value) {
    // The loop below backs off while the byte at the cut is a UTF-8 continuation byte (10xxxxxx).
    // In a long text of three-byte characters, byte 80 is the last byte of the character starting
    // at 78, so cut goes 80, 79, 78 and 26 whole characters stay. A text of 80 bytes or fewer
    // keeps its full size and never enters the loop.
    std::size_t cut = std::min(value.size(), kShownBytes);
    while (cut > 0 && cut < value.size() && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    // Dumping the piece as a JSON string supplies the quotes and the escapes; the bytes are
    // repaired first because the value may not be valid UTF-8.
    std::string out = json::Value(json::repair_utf8(value.substr(0, cut))).dump();
    if (cut < value.size()) out += "…";
    return out;
}

// C0, DEL and C1 controls: never part of a setting, and they would rewrite a terminal or a log.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// The size test comes first, so an oversized value is reported by its sizes alone and the scan
// covers at most max_bytes. Lengths are bytes, not characters, and an empty value passes.
Result<void> check_text(std::string_view value, std::string_view name, std::size_t max_bytes) {
    if (value.size() > max_bytes)
        return fail(ErrorCode::invalid_argument, "参数 {} 过长（{} 字节，最多 {} 字节），未写入 config.json", name,
                    value.size(), max_bytes);
    if (has_control(value))
        return fail(ErrorCode::invalid_argument, "参数 {} 含有控制字符，未写入 config.json: {}", name, shown(value));
    return {};
}

Result<void> check_word(const std::string& before, const std::string& after, std::string_view name) {
    if (after == before) return {};
    return check_text(after, name, kMaxSettingWordBytes);
}
Result<void> check_word(const std::optional<std::string>& before, const std::optional<std::string>& after,
                        std::string_view name) {
    // A setting the change clears is accepted: there is no text left to judge.
    if (after == before || !after) return {};
    return check_text(*after, name, kMaxSettingWordBytes);
}

Result<void> check_source_folders(const AppConfig& before, const AppConfig& after) {
    const auto& dirs = after.image_dirs;
    // Both conditions must hold, so a stored list already over the limit can still be kept,
    // reordered or shortened: 1100 folders to 1099 passes, while 1100 to 1101 and 1024 to 1025 are
    // refused.
    if (dirs.size() > kMaxSourceFolders && dirs.size() > before.image_dirs.size())
        return fail(ErrorCode::invalid_argument, "参数 image_dirs 过多（{} 个，最多 {} 个），未写入 config.json",
                    dirs.size(), kMaxSourceFolders);
    // A folder the call adds must name one folder; an entry already stored stays whatever it is.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const auto& dir = dirs[i];
        // Lookup is by exact text and not by position, so moving or removing folders does not turn
        // the old ones into new ones.
        if (std::find(before.image_dirs.begin(), before.image_dirs.end(), dir) != before.image_dirs.end()) continue;
        const std::string name = fmt::format("image_dirs[{}]", i);
        if (auto ok = check_text(dir, name, kMaxFolderTextBytes); !ok) return ok;
        if (!is_plain_absolute(dir))
            return fail(ErrorCode::invalid_argument, "参数 {} 不是文件夹的绝对路径，未写入 config.json: {}", name,
                        shown(dir));
    }
    return {};
}

Result<void> check_exclusions(const AppConfig& before, const AppConfig& after) {
    if (after.excluded_subdirs.size() > kMaxSourceFolders &&
        after.excluded_subdirs.size() > before.excluded_subdirs.size())
        return fail(ErrorCode::invalid_argument, "参数 excluded_subdirs 过多（{} 个文件夹，最多 {} 个），未写入 config.json",
                    after.excluded_subdirs.size(), kMaxSourceFolders);
    for (const auto& [folder, entries] : after.excluded_subdirs) {
        const auto was = before.excluded_subdirs.find(folder);
        // A folder whose entry list is unchanged is skipped; one differing entry brings the
        // folder's text, the count and the whole list under the rules, old entries included.
        if (was != before.excluded_subdirs.end() && was->second == entries) continue;
        const std::string name = fmt::format("excluded_subdirs[{}]", shown(folder));
        if (auto ok = check_text(folder, "excluded_subdirs", kMaxFolderTextBytes); !ok) return ok;
        if (entries.size() > kMaxExclusionsPerFolder)
            return fail(ErrorCode::invalid_argument, "参数 {} 过多（{} 项，最多 {} 项），未写入 config.json", name,
                        entries.size(), kMaxExclusionsPerFolder);
        for (const auto& entry : entries)
            if (auto ok = check_text(entry, name, kMaxFolderTextBytes); !ok) return ok;
    }
    return {};
}

Result<void> check_failed_providers(const AppConfig& before, const AppConfig& after) {
    // The list is compared as a whole, so one changed record has the ep text of all of them
    // judged.
    if (after.failed_eps == before.failed_eps) return {};
    if (after.failed_eps.size() > kMaxFailedProviders)
        return fail(ErrorCode::invalid_argument, "参数 failed_eps 过多（{} 项，最多 {} 项），未写入 config.json",
                    after.failed_eps.size(), kMaxFailedProviders);
    for (const auto& failed : after.failed_eps)
        if (auto ok = check_text(failed.ep, "failed_eps", kMaxSettingWordBytes); !ok) return ok;
    return {};
}

Result<void> check_ai(const AiConfig& before, const AiConfig& after) {
    if (auto ok = check_word(before.embedding_provider, after.embedding_provider, "ai.embedding_provider"); !ok)
        return ok;
    if (auto ok = check_word(before.chat_provider, after.chat_provider, "ai.chat_provider"); !ok) return ok;
    if (after.api_key == before.api_key || !after.api_key) return {};
    // The file's writer may hand the key in its protected form: base64 of the key and 40 bytes more.
    const std::size_t max = platform::is_protected_secret(*after.api_key) ? kMaxApiKeyBytes * 4 / 3 + 128 : kMaxApiKeyBytes;
    // A plain key may take 1024 bytes. For the protected form, 1024 + 40 = 1064 bytes become 1420
    // base64 characters, and the bound is 1024 * 4 / 3 + 128 = 1365 + 128 = 1493 in integer
    // arithmetic, which leaves 73 to spare.
    return check_text(*after.api_key, "ai.api_key", max);
    return {};
}

}  // namespace

Result<void> check_compute_backend(std::string_view value, std::string_view name) {
    constexpr std::string_view kBackends[] = {"auto", "cpu", "directml"};
    // The match is exact and case-sensitive, so "CPU" and an empty text are both refused.
    if (std::find(std::begin(kBackends), std::end(kBackends), value) == std::end(kBackends))
        return fail(ErrorCode::invalid_argument, "参数 {} 只能是 auto、cpu 或 directml: {}", name, shown(value));
    return {};
}

Result<void> check_model_address(std::string_view value, std::string_view name) {
    if (value.empty()) return {};
    if (value.size() > kMaxModelAddressBytes)
        return fail(ErrorCode::invalid_argument, "参数 {} 过长（{} 字节，最多 {} 字节）", name, value.size(),
                    kMaxModelAddressBytes);
    // The length is already bounded when the text reaches the URL check, whose own message is
    // carried into this refusal.
    if (auto ok = platform::check_download_url(value); !ok)
        return fail(ErrorCode::invalid_argument, "参数 {} 不可用: {}", name, ok.error().message);
    return {};
}

Result<void> check_embed_batch(std::optional<std::uint64_t> size) {
    // An absent size skips the range test; 0 and 257 are refused, 1 and 256 pass.
    if (size && (*size == 0 || *size > kMaxEmbedBatch))
        return fail(ErrorCode::invalid_argument, "推理批大小必须在 1 到 {} 之间，当前为 {}", kMaxEmbedBatch, *size);
    return {};
}

// The first refusal returns at once, so the order here decides which one a caller sees when
// several fields are wrong. Success says nothing about unchanged fields, which may still break the
// rules.
Result<void> check_setting_changes(const AppConfig& before, const AppConfig& after) {
    if (auto ok = check_source_folders(before, after); !ok) return ok;
    if (auto ok = check_exclusions(before, after); !ok) return ok;
    if (auto ok = check_word(before.theme, after.theme, "theme"); !ok) return ok;
    if (auto ok = check_word(before.language, after.language, "language"); !ok) return ok;
    if (after.compute_backend != before.compute_backend && after.compute_backend) {
        if (auto ok = check_compute_backend(*after.compute_backend, "compute_backend"); !ok) return ok;
    }
    if (after.embed_batch != before.embed_batch) {
        // The inner message does not name the setting, so it is wrapped in one that does.
        if (auto ok = check_embed_batch(after.embed_batch); !ok)
            return fail(ErrorCode::invalid_argument, "参数 embed_batch 无效: {}", ok.error().message);
    }
    // Pairing a member pointer with its argument name lets one body compare and judge both address
    // fields.
    for (const auto& [field, name] : {std::pair{&AppConfig::model_download_url, "model_download_url"},
                                      std::pair{&AppConfig::model_download_url_txt, "model_download_url_txt"}}) {
        const auto& value = after.*field;
        if (value == before.*field || !value) continue;
        if (auto ok = check_model_address(*value, name); !ok) return ok;
    }
    if (auto ok = check_word(before.cached_ep, after.cached_ep, "cached_ep"); !ok) return ok;
    if (auto ok = check_word(before.ep_probe_in_progress, after.ep_probe_in_progress, "ep_probe_in_progress"); !ok)
        return ok;
    if (auto ok = check_failed_providers(before, after); !ok) return ok;
    return check_ai(before.ai, after.ai);
}

}  // namespace qm::core
