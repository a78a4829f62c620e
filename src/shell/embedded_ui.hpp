// embedded_ui: the web UI's files compiled into the executable (generated at build time
// from the UI's output folder).
#pragma once

#include "app/server/embedded_assets.hpp"

namespace qm::shell {

app::EmbeddedAssets embedded_ui();

}  // namespace qm::shell
