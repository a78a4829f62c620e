// cleanup_ipc: the clean-up commands: the duplicate scan with its progress channel and its
// cancel, the byte check before duplicates are deleted, the blur score scan and its status, the
// blurry-photo list and the best-photo pick. All but the cancel run on the blocking executor.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_cleanup_commands(Dispatcher& dispatcher);

}  // namespace qm::app
