/*
 * Connects the thumbnail, BlurHash, preview and cache commands to the media and service layers,
 * and wires up the scheduler at start-up. Handlers parse their arguments and call one service
 * function, then shape the result as a path object, a map or a written record. How a path outside
 * the asset scope is answered differs by command: get_image gives the path back, the tiny and
 * preview images return the scope's error, and the batch commands filter their list.
 * start_thumbnail_services installs the sources and probes before it starts the scheduler.
 */
#include "app/ipc/thumbnail_ipc.hpp"

#include "app/app_exit.hpp"
#include "service/library/scope/asset_scope.hpp"
#include "core/governor/hardware_profile.hpp"
#include "media/decode/drive_io.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_serving.hpp"
#include "core/governor/mem_watch.hpp"
#include "media/previews/display_preview.hpp"
#include "media/previews/preview_cache.hpp"
#include "media/thumbnails/thumbnail_cache_maintenance.hpp"
#include "platform/disk_kind.hpp"
#include "records/command_results.hpp"
#include "records/folder_records.hpp"
#include "service/indexing/thumbnail_totals.hpp"
#include "service/thumbnails/thumbnail_batch.hpp"
#include "service/thumbnails/thumbnail_cache_commands.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"
#include "service/thumbnails/thumbnail_progress.hpp"

namespace qm::app {

namespace {

// Reduces the scope check to yes or no for callers that do not report the reason. Commands that
// answer with the scope's error call check directly.
bool in_scope(const std::string& path) { return service::asset_scope().check(path).has_value(); }

nlohmann::json path_answer(const std::string& path) { return nlohmann::json{{"path", path}}; }

Result<std::vector<std::string>> paths_arg(const CallContext& call) {
    return call.arg<std::vector<std::string>>("paths");
}

nlohmann::json map_answer(const std::map<std::string, std::string>& m) {
    // Starts as an object so that an empty map is answered as {} and not as null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

// Translates the platform's disk kind into the drive tier of the media layer, which keeps that
// layer independent of the platform enum. A kind without a case of its own becomes Unknown.
media::DriveTier tier_of(platform::DiskKind kind) {
    switch (kind) {
        case platform::DiskKind::Nvme: return media::DriveTier::Nvme;
        case platform::DiskKind::Ssd: return media::DriveTier::Ssd;
        case platform::DiskKind::Hdd: return media::DriveTier::Hdd;
        case platform::DiskKind::Removable: return media::DriveTier::Removable;
        default: return media::DriveTier::Unknown;
    }
}

}  // namespace

void register_thumbnail_commands(Dispatcher& d) {
    d.add_off_thread("get_images_batch", [](const CallContext& call) -> IpcResult {
        auto paths = paths_arg(call);
        if (!paths) return std::unexpected(paths.error());
        auto existing_only = call.arg<std::optional<bool>>("existingOnly");
        if (!existing_only) return std::unexpected(existing_only.error());
        // An explicit object, so an empty batch is answered as {}. Each key is a photo and each
        // value a path object such as {"path": "..."}.
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [photo, shown] :
             service::scoped_images_batch(std::move(*paths), existing_only->value_or(false), call.host() != nullptr))
            out[photo] = path_answer(shown);
        return out;
    });
    d.add_off_thread("get_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        // A path outside the scope is answered with itself and never reaches get_image. The caller
        // sees an ordinary path answer, not an error.
        if (!in_scope(*path)) return path_answer(*path);
        return path_answer(media::get_image(*path, call.host() != nullptr));
    });
    d.add_off_thread("get_tiny_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        // Unlike get_image, this command reports the scope's error, so the caller can tell a
        // refused path from a tiny image that could not be produced.
        if (auto inside = service::asset_scope().check(*path); !inside) return std::unexpected(inside.error());
        auto tiny = media::get_tiny_image(*path);
        if (!tiny) return std::unexpected(tiny.error());
        return path_answer(*tiny);
    });
    d.add_off_thread("get_original_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        return path_answer(*path);
    });
    d.add_off_thread("get_blurhashes", [](const CallContext& call) -> IpcResult {
        auto paths = paths_arg(call);
        if (!paths) return std::unexpected(paths.error());
        // The list is filtered before the lookup, so a path outside the scope is dropped without
        // an error for the whole batch.
        return map_answer(media::get_blurhashes(service::in_scope_paths(*paths)));
    });
    d.add_off_thread("ensure_blurhashes", [](const CallContext& call) -> IpcResult {
        auto paths = paths_arg(call);
        if (!paths) return std::unexpected(paths.error());
        return map_answer(media::ensure_blurhashes(service::in_scope_paths(*paths), call.host() != nullptr));
    });
    // Included here so that start-up needs only the one call. Calling both functions on the same
    // dispatcher would add the same command names twice.
    register_thumbnail_generation_commands(d);
}

void register_thumbnail_generation_commands(Dispatcher& d) {
    d.add_off_thread("start_thumbnail_generation", [](const CallContext&) -> IpcResult {
        auto counts = service::start_thumbnail_generation();
        if (!counts) return std::unexpected(counts.error());
        // Answers a two-element array in this order: 120 generated and 3 failed becomes [120,3].
        // Callers read it by position, so the order must stay.
        return nlohmann::json::array({counts->generated, counts->failed});
    });
    // Registered with add, so a stop request does not have to queue behind off-thread work such as
    // the start command it is meant to end.
    d.add("stop_thumbnail_generation", [](const CallContext&) -> IpcResult {
        service::stop_thumbnail_generation();
        return nlohmann::json();
    });
    d.add_off_thread("thumbnail_gen_status", [](const CallContext&) -> IpcResult {
        // The refresh must come first: the next line reads the state kept by the media layer, and
        // without it the answer could show older figures.
        service::refresh_thumbnail_gen_state();
        return json::written(media::thumbnail_gen_state());
    });
    d.add_off_thread("get_all_image_paths", [](const CallContext&) -> IpcResult {
        return nlohmann::json(service::get_all_image_paths());
    });
    d.add_off_thread("prefetch_thumbnails", [](const CallContext& call) -> IpcResult {
        auto paths = paths_arg(call);
        if (!paths) return std::unexpected(paths.error());
        // Outside the scope nothing is read, not even the thumbnail's header.
        if (auto queued = service::prefetch_thumbnails(service::in_scope_paths(*paths)); !queued) return std::unexpected(queued.error());
        return nlohmann::json();
    });
    d.add_off_thread("clear_thumbnail_cache", [](const CallContext&) -> IpcResult {
        return nlohmann::json(service::clear_thumbnail_cache());
    });
    d.add_off_thread("get_thumbnail_cache_stats", [](const CallContext&) -> IpcResult {
        return json::written(service::get_thumbnail_cache_stats());
    });
    d.add_off_thread("get_preview_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto background = call.arg<bool>("background");
        if (!background) return std::unexpected(background.error());
        auto target = call.arg<std::optional<std::uint32_t>>("targetPx");
        if (!target) return std::unexpected(target.error());
        // The scope is checked after the arguments are parsed and before the preview is resolved.
        // A malformed argument is therefore reported first, and a path outside the scope never
        // reaches resolve_preview.
        if (auto inside = service::asset_scope().check(*path); !inside) return std::unexpected(inside.error());
        auto preview = media::resolve_preview(*path, *background, *target);
        if (!preview) return std::unexpected(preview.error());
        return json::written(*preview);
    });
}

// Called at start-up. The photo total, the trim trigger and the drive probe are set before the
// scheduler starts, so its first work already finds them.
void start_thumbnail_services() {
    // The lambda loads the total on each call, so the media layer follows later changes instead of
    // keeping the start-up value.
    media::set_photo_total_source([] { return service::last_disk_photo_total().load(); });
    core::set_preview_trim_trigger(media::trigger_preview_cache_trim);
    // Maps a device number to a drive tier. When the platform cannot tell the disk's kind, the
    // tier is Unknown and not a guess.
    media::set_drive_probe([](dev_t device) {
        auto kind = platform::disk_kind_of_device(device);
        return kind ? tier_of(*kind) : media::DriveTier::Unknown;
    });
    media::start_thumbnail_scheduler();
    // The two exit hooks work as a pair: the first tells the scheduler to shut down, the second
    // reports whether its queue is still winding down, so the exit can take the unfinished work
    // into account.
    add_exit_stop_signal([] { media::scheduler_shutdown(); });
    add_exit_busy_probe([] { return media::thumbnail_queue_winding_down(); });
}

}  // namespace qm::app
