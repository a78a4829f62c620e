// startup_threads: the UI-ready handshake and the detached start-up threads: the
// library database open, the model load (after the UI reports ready, or 45 s), and the
// watchdog that tells the user when the ONNX Runtime load hangs for 30 s after it began.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qm::app {

inline constexpr const char* kOrtWatchdogHint =
    "AI 引擎初始化已卡住超过 30 秒。常见原因是 ONNX Runtime 动态库与程序版本不匹配，可先重启应用重试；图片浏览等基础功能不受影响。";

void notify_ui_ready();
// Blocks until the UI reported ready or `limit` passed, polling every `poll`.
void wait_for_ui_ready(std::chrono::milliseconds limit = std::chrono::seconds(45),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(250));

struct WatchdogDeps {
    std::function<std::optional<std::chrono::steady_clock::time_point>()> load_started;
    std::function<bool()> load_pending;
    std::function<bool()> model_thread_done;  // no load will begin any more
    std::function<bool()> still_loading;      // model state: loading and not yet ready
    std::function<void(const std::string&)> set_hint;
    std::chrono::milliseconds threshold = std::chrono::seconds(30);
    std::chrono::milliseconds recheck = std::chrono::seconds(5);
    std::chrono::milliseconds poll = std::chrono::milliseconds(250);
};
// The watchdog's body; answers whether it fired.
bool run_ort_load_watchdog(const WatchdogDeps& deps);

// Starts metadata_db_init_thread, model_init_thread and ort_load_watchdog, detached.
void start_startup_threads();

}  // namespace qm::app
