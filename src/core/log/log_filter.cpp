/*
 * Parses a filter text such as "warn,quillmere_lib=debug" and decides whether a target may log at
 * a level. choose_filter() picks the text, Filter::parse() orders the directives with the longest
 * target first, and enabled() relies on that order by stopping at the first match. Limits run from
 * 0 (off) to 5 (trace).
 */
#include "core/log/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace qm::log {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The casts matter: tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The index in the table is the level itself, so "INFO" and "3" both give 3, while "6" gives
// nothing.
std::optional<int> parse_level(std::string_view s) {
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        if (iequals(s, names[i])) return i;
    }
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
    return std::nullopt;
}

bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

// Matches whole path segments: "quillmere_lib::core" is under "quillmere_lib", but
// "quillmere_library" is not.
bool target_under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
            any = true;
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A level is tried before a target, so a bare "debug" or "4" sets the default
                // limit. If several are given, the last one stays.
                if (auto level = parse_level(part)) {
                    f.default_max_ = *level;
                } else if (valid_target(part)) {
                    // A target without a level lets everything through, up to trace.
                    f.directives_.push_back({std::string(part), 5});
                } else {
                    // One malformed part rejects the whole text, including the parts already read.
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim(part.substr(0, eq));
                const auto level = parse_level(trim(part.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Empty parts are skipped, so a blank text or "," ends here without a filter.
    if (!any) return std::nullopt;
    // Later directives for the same target win, as they were written last.
    std::reverse(f.directives_.begin(), f.directives_.end());
    // The sort must be stable to keep the reversed order among targets of equal length. For
    // "a=info,a=debug" the debug entry comes first, and enabled() stops there.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
    int max = default_max_;
    for (const auto& d : directives_) {
        if (target_under(target, d.target)) {
            max = d.max_level;
            break;
        }
    }
    return static_cast<int>(level) <= max;
}

std::string_view default_filter_text(std::optional<std::string_view> quillmere_debug) {
    if (quillmere_debug) {
        const auto v = trim(*quillmere_debug);
        if (v == "1" || iequals(v, "true")) return "warn,quillmere_lib=debug";
    }
    return "warn,quillmere_lib=info";
}

Filter choose_filter(std::optional<std::string_view> quillmere_log, std::optional<std::string_view> quillmere_debug) {
    // A text that does not parse is dropped, and the choice falls to the debug switch as if no
    // text had been given.
    if (quillmere_log) {
        if (auto f = Filter::parse(*quillmere_log)) return *f;
    }
    // Dereferenced without a check, so every text default_filter_text() returns has to parse.
    return *Filter::parse(default_filter_text(quillmere_debug));
}

}  // namespace qm::log
