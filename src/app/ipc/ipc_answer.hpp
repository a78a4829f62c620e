// ipc_answer: a service's result as a command's answer: its error as it is, its value in the
// record's written form (a value that is already JSON text passes unchanged).
#pragma once

#include <type_traits>
#include <utility>

#include "app/ipc/ipc_dispatcher.hpp"
#include "records/json_codec.hpp"

namespace qm::app {

template <class T>
IpcResult answer(Result<T> r) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_same_v<T, json::Text>) return std::move(*r);
    else return json::written(*r);
}

}  // namespace qm::app
