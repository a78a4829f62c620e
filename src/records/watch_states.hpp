// watch_states: the ten live states the UI follows on "bridge:watch:<Name>" events, the
// governor's status record and the indexing progress record. Each state has two forms of one schema: json::to_value (the event
// payload: keys sorted, f32 widened to f64) and json::to_text (the getter command's result:
// declared order, f32 at its shortest float32 text). Optional texts of IndexState,
// BackfillState, AutoCategorizeState and ClosePromptState are left out when absent; the GPU
// memory of SystemLoad and the error of EmbedProgress are written as null. Non-finite floats
// are null in both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/json_codec.hpp"

namespace qm {

// Where the automatic indexing's latest batch stands; written as its word.
enum class AutoIndexStatus { started, embedding, done, skipped_embed, paused_battery, error };
// The span carries words alone, so position is all that ties a word to its enumerator:
// paused_battery has the value 4 and words[4] is its text. A new status has to be inserted at the
// same place in both lists, or every later status pairs with the wrong word.
inline std::span<const std::string_view> json_words(json::Tag<AutoIndexStatus>) {
    // Static storage, because the returned span only points at the array and must stay valid after
    // the call.
    static constexpr std::string_view words[] = {"started", "embedding", "done", "skipped_embed", "paused_battery", "error"};
    return words;
}

// A default-constructed state writes eight of its ten keys, since both optionals start empty and
// their keys are left out; a reader has to take a missing auto_index_status as no status, not as
// an error.
struct IndexState {
    std::uint64_t db_count = 0;
    bool cleared = false;
    std::uint64_t auto_index_seq = 0;
    std::optional<AutoIndexStatus> auto_index_status;
    std::uint64_t auto_index_new_count = 0;
    std::uint64_t auto_index_current = 0;
    std::uint64_t auto_index_total = 0;
    std::uint64_t auto_index_thumb_submitted = 0;
    std::uint64_t auto_index_batch_size = 0;
    std::optional<std::string> auto_index_last_error;
    bool operator==(const IndexState&) const = default;
};

struct ModelState {
    bool exists = false;
    bool clip_ready = false;
    std::string model_dir;
    std::string inference_backend;
    bool loading = false;
    std::string init_hint;
    bool operator==(const ModelState&) const = default;
};

// The defaulted comparison uses float equality: a NaN battery_percent makes a state unequal even
// to its own copy, while 0 and -0 count as equal.
struct PowerState {
    bool on_battery = false;
    float battery_percent = 0;
    bool thermal_throttled = false;
    bool operator==(const PowerState&) const = default;
};

// The governor's snapshot as the UI sees it.
struct SystemLoad {
    // The two JSON forms show the same float differently: 0.1f is 0.1 in the getter's text but
    // 0.10000000149011612 in the event, where it has been widened to double.
    float cpu_usage = 0;
    float memory_usage = 0;
    // Narrower than the double in GovernorStatus: float holds whole numbers exactly only up to
    // 16777216, so 16777217 would arrive here as 16777216.
    float process_memory_mb = 0;
    float total_memory_mb = 0;
    bool is_throttled = false;
    // The three counts are 32-bit here and 64-bit in GovernorStatus. A plain conversion keeps the
    // low 32 bits, so 4294967297 would become 1.
    std::uint32_t max_concurrent = 0;
    std::uint32_t active_permits = 0;
    std::uint32_t active_workers = 0;
    bool gpu_available = false;
    // Nothing in the type ties this to gpu_available, so a GPU can be reported as available while
    // its memory figure is absent.
    std::optional<std::uint64_t> gpu_memory_mb;
    bool operator==(const SystemLoad&) const = default;
};

// The governor's figures as get_system_load answers them (its JSON form is in
// governor_status_record); SystemLoad is the same snapshot as the watch publishes it.
struct GovernorStatus {
    // The members stand in another order than in SystemLoad (memory_usage is fourth,
    // active_permits precedes max_concurrent), so copy between the two by name; positional
    // initialization would mix up figures.
    float cpu_usage = 0;
    double process_memory_mb = 0;
    double total_memory_mb = 0;
    float memory_usage = 0;
    bool is_throttled = false;
    std::uint64_t active_permits = 0;
    std::uint64_t max_concurrent = 0;
    std::uint64_t active_workers = 0;
};

// The embedding backfill (running, done, stopped, error) and, in the same form, the
// text-recognition backfill (running, cancelled, error).
struct BackfillState {
    bool running = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> status;
    bool operator==(const BackfillState&) const = default;
};

// A type of its own so that its json::Tag selects a separate schema and record name. It adds no
// members and inherits the comparison, which looks at the BackfillState part and therefore also
// accepts a plain BackfillState on either side.
struct OcrBackfillState : BackfillState {};

struct ClosePromptState {
    // Takes part in the comparison, so two prompts with the same task description still differ
    // when their ids do.
    std::uint64_t request_id = 0;
    bool has_running_tasks = false;
    std::optional<std::string> task_description;
    bool operator==(const ClosePromptState&) const = default;
};

struct ThumbnailGenState {
    bool running = false;
    std::uint64_t generated = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t pending = 0;
    std::uint64_t processing = 0;
    std::uint64_t total = 0;
    float percent = 0;
    // Already a double, so unlike percent it is not widened for the event and has the same value
    // in both forms.
    double speed_per_sec = 0;
    std::string status;  // the end transitions write done, cancelled, shutdown
    // A flag here, whereas done in BackfillState and AutoCategorizeState is a count.
    bool done = false;
    std::uint64_t total_photos = 0;
    std::uint64_t thumbnail_count = 0;
    bool operator==(const ThumbnailGenState&) const = default;
};

struct AutoCategorizeState {
    bool running = false;
    std::uint64_t done = 0;
    std::uint64_t applied = 0;
    std::optional<std::string> status;  // running, done, error
    bool operator==(const AutoCategorizeState&) const = default;
};

struct MemoryPressureState {
    // The one text among these states that does not start empty: a state nobody has written to
    // reads as normal pressure. The type itself accepts any other string.
    std::string level = "normal";  // "low" or "normal"
    bool operator==(const MemoryPressureState&) const = default;
};

// Indexing progress: the "embed-progress" payload and the progress channel's message body,
// both as json::to_text.
struct EmbedProgress {
    bool is_running = false;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t db_count = 0;
    std::string status;
    std::string phase;
    std::optional<std::string> error;
    bool operator==(const EmbedProgress&) const = default;
};

// The event names of the watches ("bridge:watch:IndexState", ...).
inline constexpr std::string_view kWatchEventPrefix = "bridge:watch:";
// A complete event name; kWatchEventPrefix is not part of it.
inline constexpr std::string_view kEmbedProgressEvent = "embed-progress";

// Argument-dependent lookup finds these overloads through the type inside the Tag, so each must
// stay in that type's namespace. The deduced return type also requires the body to be visible
// before use. The record is a function-local static, built once on the first call, and callers
// share it by reference.
inline const auto& json_schema(json::Tag<IndexState>) {
    using S = IndexState;
    // The getter's key order comes from this list, not from the struct. A member added to the
    // struct but not here still counts in the comparison yet appears in neither form, so two
    // unequal states could produce the same JSON.
    static const auto s = json::record(
        "IndexState", json::field("db_count", &S::db_count), json::field("cleared", &S::cleared),
        json::field("auto_index_seq", &S::auto_index_seq), json::omit_absent("auto_index_status", &S::auto_index_status),
        json::field("auto_index_new_count", &S::auto_index_new_count),
        json::field("auto_index_current", &S::auto_index_current), json::field("auto_index_total", &S::auto_index_total),
        json::field("auto_index_thumb_submitted", &S::auto_index_thumb_submitted),
        json::field("auto_index_batch_size", &S::auto_index_batch_size),
        json::omit_absent("auto_index_last_error", &S::auto_index_last_error));
    return s;
}

inline const auto& json_schema(json::Tag<ModelState>) {
    using S = ModelState;
    static const auto s = json::record("ModelState", json::field("exists", &S::exists),
                                       json::field("clip_ready", &S::clip_ready), json::field("model_dir", &S::model_dir),
                                       json::field("inference_backend", &S::inference_backend),
                                       json::field("loading", &S::loading), json::field("init_hint", &S::init_hint));
    return s;
}

inline const auto& json_schema(json::Tag<PowerState>) {
    using S = PowerState;
    static const auto s = json::record("PowerState", json::field("on_battery", &S::on_battery),
                                       json::field("battery_percent", &S::battery_percent),
                                       json::field("thermal_throttled", &S::thermal_throttled));
    return s;
}

inline const auto& json_schema(json::Tag<SystemLoad>) {
    using S = SystemLoad;
    // Plain field rather than omit_absent for gpu_memory_mb, so all ten keys are present even
    // without a figure.
    static const auto s = json::record(
        "SystemLoad", json::field("cpu_usage", &S::cpu_usage), json::field("memory_usage", &S::memory_usage),
        json::field("process_memory_mb", &S::process_memory_mb), json::field("total_memory_mb", &S::total_memory_mb),
        json::field("is_throttled", &S::is_throttled), json::field("max_concurrent", &S::max_concurrent),
        json::field("active_permits", &S::active_permits), json::field("active_workers", &S::active_workers),
        json::field("gpu_available", &S::gpu_available), json::field("gpu_memory_mb", &S::gpu_memory_mb));
    return s;
}

inline const auto& json_schema(json::Tag<BackfillState>) {
    using S = BackfillState;
    // With no status, the getter writes running, done, total in this order, while the event sorts
    // them as done, running, total.
    static const auto s = json::record("BackfillState", json::field("running", &S::running),
                                       json::field("done", &S::done), json::field("total", &S::total),
                                       json::omit_absent("status", &S::status));
    return s;
}

// S is the base because the members belong to it; pointers to base members also work on the
// derived object. The field list is repeated by hand, so a field added to BackfillState must be
// added to both schemas.
inline const auto& json_schema(json::Tag<OcrBackfillState>) {
    using S = BackfillState;
    static const auto s = json::record("OcrBackfillState", json::field("running", &S::running),
                                       json::field("done", &S::done), json::field("total", &S::total),
                                       json::omit_absent("status", &S::status));
    return s;
}

inline const auto& json_schema(json::Tag<ClosePromptState>) {
    using S = ClosePromptState;
    static const auto s = json::record("ClosePromptState", json::field("request_id", &S::request_id),
                                       json::field("has_running_tasks", &S::has_running_tasks),
                                       json::omit_absent("task_description", &S::task_description));
    return s;
}

inline const auto& json_schema(json::Tag<ThumbnailGenState>) {
    using S = ThumbnailGenState;
    // Status is a plain string, so its key is written even while empty, unlike the optional status
    // of the backfill states.
    static const auto s = json::record(
        "ThumbnailGenState", json::field("running", &S::running), json::field("generated", &S::generated),
        json::field("completed", &S::completed), json::field("failed", &S::failed), json::field("pending", &S::pending),
        json::field("processing", &S::processing), json::field("total", &S::total), json::field("percent", &S::percent),
        json::field("speed_per_sec", &S::speed_per_sec), json::field("status", &S::status),
        json::field("done", &S::done), json::field("total_photos", &S::total_photos),
        json::field("thumbnail_count", &S::thumbnail_count));
    return s;
}

inline const auto& json_schema(json::Tag<AutoCategorizeState>) {
    using S = AutoCategorizeState;
    static const auto s = json::record("AutoCategorizeState", json::field("running", &S::running),
                                       json::field("done", &S::done), json::field("applied", &S::applied),
                                       json::omit_absent("status", &S::status));
    return s;
}

inline const auto& json_schema(json::Tag<MemoryPressureState>) {
    static const auto s = json::record("MemoryPressureState", json::field("level", &MemoryPressureState::level));
    return s;
}

inline const auto& json_schema(json::Tag<EmbedProgress>) {
    using S = EmbedProgress;
    // The error key stays in the text as null when there is no error, so a reader must test its
    // value, not its presence.
    static const auto s = json::record("EmbedProgress", json::field("is_running", &S::is_running),
                                       json::field("current", &S::current), json::field("total", &S::total),
                                       json::field("db_count", &S::db_count), json::field("status", &S::status),
                                       json::field("phase", &S::phase), json::field("error", &S::error));
    return s;
}

}  // namespace qm
