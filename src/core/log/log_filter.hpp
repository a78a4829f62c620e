// log_filter: which messages pass, from directives such as "warn,quillmere_lib=info".
// A directive is `level`, `target` (everything) or `target=level`; the most specific target
// that is a whole `::` prefix of the message's target decides, a bare level covers the rest,
// and with no bare level other targets are off. Pure values: no environment is read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

class Filter {
public:
    // nullopt when any directive is malformed (unknown level, empty target, stray characters).
    static std::optional<Filter> parse(std::string_view directives);

    bool enabled(std::string_view target, Level level) const;

private:
    struct Directive {
        std::string target;
        int max_level;  // 0 = off
    };
    std::vector<Directive> directives_;  // longest target first
    int default_max_ = 0;
};

// True when `target` is `prefix` itself or lies under it ("a::b" under "a", not "ab").
bool target_under(std::string_view target, std::string_view prefix);

// "warn,quillmere_lib=debug" when QUILLMERE_DEBUG (trimmed) is 1 or true in any case,
// else "warn,quillmere_lib=info".
std::string_view default_filter_text(std::optional<std::string_view> quillmere_debug);

// QUILLMERE_LOG when set and valid replaces the default entirely; otherwise the default.
Filter choose_filter(std::optional<std::string_view> quillmere_log, std::optional<std::string_view> quillmere_debug);

}  // namespace qm::log
