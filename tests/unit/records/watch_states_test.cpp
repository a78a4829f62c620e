/*
 * Checks the JSON text of small status records along two routes. Passing a record straight to
 * to_text gives members in declared order, leaves out some unset options and prints floats in
 * their shortest form; dump(to_value(...)) gives sorted keys and shows the same floats widened to
 * double. Small builders fill records with telling values, and the single test alters copies of
 * them for the odd cases. Each table row pairs a rendering with its exact expected text and a
 * reason, and the whole table then goes to expect_renders.
 */
#include "records/watch_states.hpp"

#include <limits>

#include "unit/records/render_case.hpp"

namespace json = qm::json;
using json::dump;
using json::to_text;
using json::to_value;

namespace {

// Leaves the status and last error unset, so the renderings can show that both keys vanish rather
// than turn into null. The other unset counters appear in the expected text as 0 and false, which
// pins their defaults too.
qm::IndexState bare_index() {
    qm::IndexState s;
    s.db_count = 12;
    s.auto_index_seq = 3;
    s.auto_index_batch_size = 20;
    return s;
}

// 0.85f has no exact binary form, so the two routes differ on it: the getter prints 0.85, the
// event 0.8500000238418579. 0.5f is exact and reads the same in both. The GPU members stay at
// their defaults, expected as false and null.
qm::SystemLoad load() {
    qm::SystemLoad s;
    s.cpu_usage = 0.85f;
    s.memory_usage = 0.5f;
    s.process_memory_mb = 256;
    s.total_memory_mb = 16384;
    s.is_throttled = true;
    s.max_concurrent = 4;
    s.active_permits = 1;
    s.active_workers = 2;
    return s;
}

// percent is 0.1f, which is inexact and so shows the widening in the event (0.10000000149011612).
// speed_per_sec gets a whole number to show that it still prints as 3.0. The done flag is not set
// here, so the expected false is its default.
qm::ThumbnailGenState thumbs() {
    qm::ThumbnailGenState s;
    s.running = true;
    s.generated = 5;
    s.completed = 6;
    s.failed = 1;
    s.pending = 2;
    s.processing = 1;
    s.total = 10;
    s.percent = 0.1f;
    s.speed_per_sec = 3;
    s.status = "running";
    s.total_photos = 100;
    s.thumbnail_count = 40;
    return s;
}

}  // namespace

TEST(WatchStates, GetterAndEventRenderings) {
    auto index = bare_index();
    auto index_full = bare_index();
    // Setting both optional texts checks where they land: in the getter the status follows
    // auto_index_seq and the error comes last, while in the event both move to their alphabetical
    // places. The quotes inside the error must come out escaped.
    index_full.auto_index_status = qm::AutoIndexStatus::error;
    index_full.auto_index_last_error = "disk \"full\"";

    // JSON has no NaN, so a battery level that is not a number has to become null on both routes.
    // 87.5 is exact in binary and needs no rounding.
    qm::PowerState nan_power{true, std::numeric_limits<float>::quiet_NaN(), false};
    qm::PowerState power{false, 87.5f, true};

    // Only the GPU members differ from load(), so the table compares just the tail of this
    // rendering, from gpu_available to the closing brace.
    auto gpu = load();
    gpu.gpu_available = true;
    gpu.gpu_memory_mb = 8192;

    // An unset status drops its key here. That is not the rule for each record: gpu_memory_mb and
    // the error of EmbedProgress are written as null when unset, so a change to one style must not
    // spread to the other.
    qm::BackfillState backfill{false, 3, 9, std::nullopt};
    qm::OcrBackfillState ocr;
    ocr.running = true;
    ocr.done = 1;
    ocr.total = 2;
    ocr.status = "cancelled";

    qm::ClosePromptState prompt{7, true, std::nullopt};
    qm::ClosePromptState prompt_text{8, true, std::string("索引中")};

    // Infinity, like NaN, has no JSON form and must become null. 12.5 shows a speed with a real
    // fraction beside the 3.0 of the unchanged builder.
    auto fast = thumbs();
    fast.speed_per_sec = 12.5;
    fast.percent = std::numeric_limits<float>::infinity();

    // The hint holds a real line break and real quotes. The expected texts are raw strings, so the
    // backslashes seen there are the escapes that must appear in the JSON.
    qm::ModelState model{true, false, "/m", "cpu", true, "line\n\"q\""};
    qm::AutoCategorizeState cat{true, 4, 2, std::nullopt};
    // Left as constructed, because the row checks the default level.
    qm::MemoryPressureState mem;

    // Renderings are made while this array is built. Rows that look at part of a text cut it at a
    // quoted key; if that key were missing, find would give npos and substr would throw instead of
    // comparing. The cut lengths equal the expected texts: 14 characters for "percent":null with
    // its key quotes, and 35 once the comma and the speed of 12.5 are added.
    const RenderCase cases[] = {
        {to_text(index),
         R"({"db_count":12,"cleared":false,"auto_index_seq":3,"auto_index_new_count":0,"auto_index_current":0,)"
         R"("auto_index_total":0,"auto_index_thumb_submitted":0,"auto_index_batch_size":20})",
         "IndexState getter: absent status and error left out, eight members"},
        {dump(to_value(index)),
         R"({"auto_index_batch_size":20,"auto_index_current":0,"auto_index_new_count":0,"auto_index_seq":3,)"
         R"("auto_index_thumb_submitted":0,"auto_index_total":0,"cleared":false,"db_count":12})",
         "IndexState event: sorted keys, never null options"},
        {to_text(index_full),
         R"({"db_count":12,"cleared":false,"auto_index_seq":3,"auto_index_status":"error","auto_index_new_count":0,)"
         R"("auto_index_current":0,"auto_index_total":0,"auto_index_thumb_submitted":0,"auto_index_batch_size":20,)"
         R"("auto_index_last_error":"disk \"full\""})",
         "IndexState getter with both texts in declared places"},
        {dump(to_value(index_full)),
         R"({"auto_index_batch_size":20,"auto_index_current":0,"auto_index_last_error":"disk \"full\"",)"
         R"("auto_index_new_count":0,"auto_index_seq":3,"auto_index_status":"error",)"
         R"("auto_index_thumb_submitted":0,"auto_index_total":0,"cleared":false,"db_count":12})",
         "IndexState event order"},
        {to_text(model),
         R"({"exists":true,"clip_ready":false,"model_dir":"/m","inference_backend":"cpu","loading":true,)"
         R"("init_hint":"line\n\"q\""})",
         "ModelState escapes quote and line break"},
        {dump(to_value(model)),
         R"({"clip_ready":false,"exists":true,"inference_backend":"cpu","init_hint":"line\n\"q\"","loading":true,)"
         R"("model_dir":"/m"})",
         "ModelState event"},
        {to_text(nan_power), R"({"on_battery":true,"battery_percent":null,"thermal_throttled":false})",
         "NaN battery is null in the getter"},
        {dump(to_value(nan_power)), R"({"battery_percent":null,"on_battery":true,"thermal_throttled":false})",
         "NaN battery is null in the event"},
        {to_text(power), R"({"on_battery":false,"battery_percent":87.5,"thermal_throttled":true})", "PowerState"},
        {to_text(load()),
         R"({"cpu_usage":0.85,"memory_usage":0.5,"process_memory_mb":256.0,"total_memory_mb":16384.0,)"
         R"("is_throttled":true,"max_concurrent":4,"active_permits":1,"active_workers":2,"gpu_available":false,)"
         R"("gpu_memory_mb":null})",
         "SystemLoad getter: f32 shortest text, integral floats keep .0, GPU memory null"},
        {dump(to_value(load())),
         R"({"active_permits":1,"active_workers":2,"cpu_usage":0.8500000238418579,"gpu_available":false,)"
         R"("gpu_memory_mb":null,"is_throttled":true,"max_concurrent":4,"memory_usage":0.5,)"
         R"("process_memory_mb":256.0,"total_memory_mb":16384.0})",
         "SystemLoad event: f32 widened"},
        {to_text(gpu).substr(to_text(gpu).find("\"gpu_available\"")), R"("gpu_available":true,"gpu_memory_mb":8192})",
         "GPU memory when known"},
        {to_text(backfill), R"({"running":false,"done":3,"total":9})", "BackfillState without status"},
        {dump(to_value(backfill)), R"({"done":3,"running":false,"total":9})", "BackfillState event without status"},
        {to_text(ocr), R"({"running":true,"done":1,"total":2,"status":"cancelled"})", "OcrBackfillState, same form"},
        {dump(to_value(ocr)), R"({"done":1,"running":true,"status":"cancelled","total":2})", "OcrBackfillState event"},
        {to_text(prompt), R"({"request_id":7,"has_running_tasks":true})", "ClosePromptState without description"},
        {dump(to_value(prompt_text)), R"({"has_running_tasks":true,"request_id":8,"task_description":"索引中"})",
         "ClosePromptState event with description"},
        {to_text(thumbs()),
         R"({"running":true,"generated":5,"completed":6,"failed":1,"pending":2,"processing":1,"total":10,)"
         R"("percent":0.1,"speed_per_sec":3.0,"status":"running","done":false,"total_photos":100,)"
         R"("thumbnail_count":40})",
         "ThumbnailGenState getter: percent 0.1, speed 3.0"},
        {dump(to_value(thumbs())),
         R"({"completed":6,"done":false,"failed":1,"generated":5,"pending":2,"percent":0.10000000149011612,)"
         R"("processing":1,"running":true,"speed_per_sec":3.0,"status":"running","thumbnail_count":40,)"
         R"("total":10,"total_photos":100})",
         "ThumbnailGenState event: percent widened"},
        {to_text(fast).substr(to_text(fast).find("\"percent\"")).substr(0, 35),
         R"("percent":null,"speed_per_sec":12.5)", "infinite percent null, speed 12.5"},
        {dump(to_value(fast)).substr(dump(to_value(fast)).find("\"percent\""), 14), R"("percent":null)",
         "infinite percent null in the event"},
        {to_text(cat), R"({"running":true,"done":4,"applied":2})", "AutoCategorizeState without status"},
        {to_text(mem), R"({"level":"normal"})", "memory pressure starts normal"},
        {to_text(qm::EmbedProgress{true, 3, 10, 40, "embedding", "embed", std::nullopt}),
         R"({"is_running":true,"current":3,"total":10,"db_count":40,"status":"embedding","phase":"embed",)"
         R"("error":null})",
         "EmbedProgress: error null, declared order"},
        {to_text(qm::EmbedProgress{false, 0, 0, 0, "error", "scan", std::string("boom")}),
         R"({"is_running":false,"current":0,"total":0,"db_count":0,"status":"error","phase":"scan","error":"boom"})",
         "EmbedProgress with error"},
    };
    expect_renders(cases);
}
