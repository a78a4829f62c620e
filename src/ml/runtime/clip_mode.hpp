// clip_mode: whether CLIP inference goes to the --clip-worker subprocess. False in a probe or
// worker child (core::clip_child_process, set by their entries before anything else) and when
// QUILLMERE_CLIP_WORKER is "0" or "false" in any ASCII case; true otherwise. Read afresh on
// every call (the environment is only read, never changed, once threads run).
#pragma once

#include <optional>
#include <string_view>

namespace qm::ml {

bool clip_worker_mode();
bool parse_clip_worker_switch(std::optional<std::string_view> value);  // the variable's rule alone

}  // namespace qm::ml
