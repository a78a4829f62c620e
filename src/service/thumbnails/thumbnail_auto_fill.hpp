// thumbnail_auto_fill: the idle fill-in that makes the thumbnails still missing after indexing.
// Started at the end of each whole-library text-recognition backfill; cheap when there is
// nothing to do: the switch QUILLMERE_DISABLE_THUMB_BACKFILL (trimmed "1" turns it off), a run
// already under way, a 600-second minimum between attempts and a gap of at least 50 photos
// stand before any generation. While its run lasts thumb_auto_fill_active() reads true, so the
// backfill controller asks for the Thumbnail phase and holds the run's batches while refused.
// Safe from any thread; thumbnail_auto_fill blocks for the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"

namespace qm::service {

inline constexpr std::uint64_t kAutoFillGap = 50;
inline constexpr std::chrono::seconds kAutoFillInterval{600};

bool parse_disable_thumb_backfill(std::optional<std::string_view> value);

struct AutoFillEnv {
    bool disabled = false;
    std::function<bool()> generation_running;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::uint64_t()> count_thumbnails;
    std::function<std::uint64_t()> photo_total;
    std::function<Result<GenerationCounts>()> run_generation;
};

// THUMB_BACKFILL_LAST_TRY with the steps of one attempt; one instance for the process.
class IdleFillIn {
public:
    // True when a generation run was started.
    bool attempt(const AutoFillEnv& env);

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_try_;
};

void thumbnail_auto_fill();        // one attempt with the application's values
void spawn_thumbnail_auto_fill();  // thumbnail_auto_fill on a blocking thread, not awaited

}  // namespace qm::service
