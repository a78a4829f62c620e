/*
 * Maps between keys and display names with the CPU as the catch-all, so an unknown or empty name
 * gives a usable result instead of an error.
 */
#include "ml/runtime/ep_names.hpp"

namespace qm::ml {
namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The view refers to a literal, not to the lowered temporary, so it stays valid.
std::string_view ep_key(std::string_view name) { return lower_ascii(name) == "directml" ? "directml" : "cpu"; }

// Compares without folding case: "DirectML" given as a key yields "CPU", so names go through
// ep_key() first.
std::string ep_display_name(std::string_view key) { return key == "directml" ? "DirectML" : "CPU"; }

}  // namespace qm::ml
