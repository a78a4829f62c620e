// ep_names: the two spellings of an execution provider: the key stored in config.json
// ("directml", "cpu") and the name shown to the user ("DirectML", "CPU").
#pragma once

#include <string>
#include <string_view>

namespace qm::ml {

// "directml" for exactly those 8 letters in any ASCII case, else "cpu".
std::string_view ep_key(std::string_view ep_name);
// "DirectML" for the key "directml", else "CPU".
std::string ep_display_name(std::string_view key);

}  // namespace qm::ml
