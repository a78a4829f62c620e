// process_env: what this process's libraries read from the environment, set once at start
// before any thread exists (main calls it first; children inherit it with our environment).
// - ONNX Runtime's telemetry is off (ORT_DISABLE_TELEMETRY=1). The runtime bundles a telemetry
//   client that starts its own thread, writes a device id and an event database under
//   ~/.cache/Microsoft and sends them out. A photo library that works on the user's machine
//   sends nothing, and turning the events off through the API after the environment exists
//   still leaves that client running.
#pragma once

namespace qm::core {

void prepare_process_environment();

}  // namespace qm::core
