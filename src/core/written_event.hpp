// written_event: sends a back-end event whose payload a record's writer already wrote
// (json::written), so the UI receives the record's own key order and float text. Same
// listeners and guarantees as ui_events::emit.
#pragma once

#include <string_view>

#include "records/json_text.hpp"

namespace qm::ui_events {

void emit_written(std::string_view name, const json::Text& payload);

}  // namespace qm::ui_events
