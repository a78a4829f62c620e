/*
 * Keeps the state of a run without a window: a queue of scripted dialog answers and one exit code,
 * both under the same mutex once the constructor is done. run() sleeps on the condition variable
 * until request_exit stores a code, while run_dialog takes answers from the front of the queue.
 * Shell commands go to the page's dialog commands first and fall through to HostBase, which calls
 * back into window_command and run_dialog.
 */
#include "shell/headless_host.hpp"

#include <cstdlib>

#include "core/log/logger.hpp"
#include "shell/dialog_browser.hpp"

namespace qm::shell {
namespace {

constexpr std::string_view kLog = "quillmere_lib::shell::headless_host";

}  // namespace

HeadlessHost::HeadlessHost() {
    const char* scripted = std::getenv("QUILLMERE_TEST_DIALOG");
    if (scripted == nullptr) return;
    // With exceptions off, malformed text gives a discarded value, which is no array and so ends
    // in the warning below.
    auto list = nlohmann::json::parse(scripted, nullptr, false);
    if (list.is_array()) {
        for (auto& a : list) dialog_answers_.push_back(std::move(a));
    } else {
        log::warn(kLog, "[Dialog] QUILLMERE_TEST_DIALOG is not a JSON list; dialogs stay unavailable");
    }
}

void HeadlessHost::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first code wins: after request_exit(0), request_exit(1) changes nothing and run()
        // answers 0.
        if (!exit_code_) exit_code_ = code;
    }
    cond_.notify_all();
}

int HeadlessHost::run() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an exit requested before run() is not lost.
    cond_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
}

std::optional<Result<nlohmann::json>> HeadlessHost::window_command(const std::string& command,
                                                                   const nlohmann::json&) {
    // No window: actions are ignored, questions get the answer of a hidden normal window.
    if (command.starts_with("is_")) return nlohmann::json(command == "is_enabled");
    if (command == "scale_factor") return nlohmann::json(1.0);
    if (command == "title") return nlohmann::json("Quillmere");
    return nlohmann::json(nullptr);
}

std::optional<Result<nlohmann::json>> HeadlessHost::shell_command(const std::string& name,
                                                                  const nlohmann::json& args) {
    if (auto answer = dialog_browser_command(name, args)) return answer;
    return HostBase::shell_command(name, args);
}

Result<nlohmann::json> HeadlessHost::run_dialog(const std::string& kind, const nlohmann::json&) {
    std::lock_guard lock(mutex_);
    // A used-up script fails the same way as no script.
    if (dialog_answers_.empty()) return fail("native dialogs are not available in --serve mode ({})", kind);
    auto answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
}

}  // namespace qm::shell
