/*
 * Keeps the process-wide hooks behind a mutex and starts text recognition through whichever hook
 * is set at that moment.
 */
#include "service/indexing/batch_hooks.hpp"

#include <mutex>

#include "core/log/logger.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::auto_indexer";

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
AutoIndexHooks& hooks() {
    static AutoIndexHooks h;
    return h;
}

}  // namespace

void set_auto_index_hooks(AutoIndexHooks h) {
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(h);
}

void start_text_pass_after_batch() {
    std::function<void()> ocr;
    {
        // Only the copy is made under the lock, so a slow hook, or one that sets hooks itself,
        // cannot block on it.
        std::lock_guard lock(hooks_mutex());
        ocr = hooks().ocr_backfill;
    }
    if (ocr) ocr();
    else log::debug(kLog, "[AutoIndexer] 文字识别回填: not available in this build");
}

}  // namespace qm::service
