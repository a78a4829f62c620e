/*
 * Resolves the switch in two steps: the child-process flag wins outright, so the variable cannot
 * turn worker mode on inside a child; otherwise the variable goes to the parser, with unset kept
 * apart from empty.
 */
#include "ml/runtime/clip_mode.hpp"

#include <cstdlib>

#include "core/shared_state.hpp"

namespace qm::ml {

bool parse_clip_worker_switch(std::optional<std::string_view> value) {
    if (!value) return true;
    auto lower_eq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != b[i]) return false;
        }
        return true;
    };
    // "FALSE" is folded and matches, whereas "", "no" and "00" leave worker mode on.
    return !(*value == "0" || lower_eq(*value, "false"));
}

bool clip_worker_mode() {
    if (core::clip_child_process().load()) return false;
    const char* v = std::getenv("QUILLMERE_CLIP_WORKER");
    return parse_clip_worker_switch(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace qm::ml
