/*
 * Turns environment variables into typed switches. Each accessor passes the variable's text to its
 * parser on first use and keeps the result in a function-local static, which C++ initialises once
 * even when several threads arrive together. Values a parser does not accept fall back to that
 * switch's default instead of raising an error.
 */
#include "core/env_switches.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qm::core {
namespace {

// Keeps unset (none) apart from set but empty. The view points into the environment itself, so it
// is parsed at once and not stored.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative char values, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    // Text of only whitespace trims to empty, which leaves phase mode on.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool parse_embed_no_degrade(std::optional<std::string_view> value) {
    return value && (*value == "1" || iequals(*value, "true"));
}

bool parse_phase_mode(std::optional<std::string_view> value) {
    if (!value) return true;
    const auto v = trim(*value);
    return !(v == "0" || iequals(v, "false"));
}

double parse_bg_duty(std::optional<std::string_view> value) {
    if (!value || value->empty()) return kDefaultBgDuty;
    std::string_view v = *value;
    // from_chars takes no leading '+'; a decimal number may have one.
    if (v.front() == '+') {
        v.remove_prefix(1);
        // Without this, "+-0.5" would pass as -0.5, since from_chars accepts a minus sign.
        if (v.empty() || v.front() == '-' || v.front() == '+') return kDefaultBgDuty;
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
    // The whole text must be used up, so "0.5x" gives the default. from_chars also reads "inf" and
    // "nan", which isfinite turns away.
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return kDefaultBgDuty;
    // Numbers outside the range are pulled in, not refused: "75" gives 1.0, and "0" or "-1" gives
    // 0.05.
    return std::clamp(d, 0.05, 1.0);
}

std::optional<std::filesystem::path> parse_test_power_root(std::optional<std::string_view> value) {
    // Only the leading slash is checked, not whether the folder exists.
    if (!value || !value->starts_with('/')) return std::nullopt;
    return std::filesystem::path(*value);
}

bool embed_no_degrade() {
    static const bool v = parse_embed_no_degrade(env("QUILLMERE_EMBED_NO_DEGRADE"));
    return v;
}

bool phase_mode_enabled() {
    static const bool v = parse_phase_mode(env("QUILLMERE_PHASE_MODE"));
    return v;
}

double bg_duty() {
    static const double v = parse_bg_duty(env("QUILLMERE_BG_DUTY"));
    return v;
}

const std::optional<std::filesystem::path>& test_power_root() {
    static const auto v = parse_test_power_root(env("QUILLMERE_TEST_POWER_ROOT"));
    return v;
}

// Calling each accessor is enough to fix its value for the rest of the process.
void load_env_switches() {
    (void)embed_no_degrade();
    (void)phase_mode_enabled();
    (void)bg_duty();
    (void)test_power_root();
}

}  // namespace qm::core
