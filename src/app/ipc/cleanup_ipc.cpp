/*
 * Registers the commands that find duplicate and blurry photos, check planned deletions and pick
 * among given photos. The two scans report through an optional progress channel while they run,
 * then answer once with the final result. The duplicate scan holds its thread until it ends, so
 * the cancel is registered apart from it, through add, and reaches the scan only through the
 * service.
 */
#include "app/ipc/cleanup_ipc.hpp"

#include <algorithm>
#include <cstdint>

#include "service/library/scope/asset_scope.hpp"
#include "db/sql/library_database.hpp"
#include "bridge/throttled_channel.hpp"
#include "records/json_codec.hpp"
#include "records/json_text.hpp"
#include "records/query_args.hpp"
#include "service/cleanup/blur_scan.hpp"
#include "service/cleanup/dedup_verification.hpp"
#include "service/cleanup/duplicate_scan.hpp"
#include "service/cleanup/smart_pick.hpp"

namespace qm::app {

namespace fs = std::filesystem;
namespace {

// Progress is optional: without an `onProgress` key the result is nullopt, and the sinks below
// then drop their values while the scan runs as usual.
std::optional<bridge::ThrottledChannel> progress_channel(const CallContext& call) {
    return call.args().contains("onProgress") ? bridge::ThrottledChannel::from_arg(call.args()["onProgress"])
                                              : std::nullopt;
}

}  // namespace

void register_cleanup_commands(Dispatcher& d) {
    d.add_off_thread("find_duplicates_all", [](const CallContext& call) -> IpcResult {
        auto threshold = call.arg<std::optional<double>>("threshold");
        if (!threshold) return std::unexpected(threshold.error());
        auto scope = call.arg<std::optional<std::vector<std::string>>>("scope");
        if (!scope) return std::unexpected(scope.error());
        const auto channel = progress_channel(call);
        // Captures the local channel by reference, so the sink is valid only until this handler
        // returns.
        const auto sink = [&](const DuplicateProgress& p) {
            // The send's result is dropped on purpose: a progress value that can't be delivered
            // doesn't stop the scan.
            if (channel) (void)channel->send(json::written(p));
        };
        // Moves the scope list out of its Result, so `scope` must not be read after this call.
        auto result = service::find_duplicates(*threshold, std::move(*scope), sink);
        if (!result) return std::unexpected(result.error());
        return json::written(*result);
    });
    // Placed as the command table says, not on the blocking executor, so it need not queue behind
    // the scan it is meant to stop. It answers true whether or not a scan was running.
    d.add("cancel_dedup_scan", [](const CallContext&) -> IpcResult {
        service::cancel_dedup_scan();
        return json::Value(true);
    });
    d.add_off_thread("verify_dedup_deletions", [](const CallContext& call) -> IpcResult {
        auto raw = call.arg<nlohmann::json>("intents");
        if (!raw) return std::unexpected(raw.error());
        // The reader's error holds only a reason, so invalid_arg adds the argument and command
        // names the UI expects.
        auto intents = dedup_intents_from_value(*raw);
        if (!intents) return invalid_arg("intents", call.command(), intents.error().message);
        // Asks asset_scope() anew for each path instead of keeping a scope from the start of the
        // check.
        const service::ScopeCheck check = [](const fs::path& p) { return service::asset_scope().check(p); };
        return json::written(service::verify_dedup_files_in_background(*intents, check));
    });
    d.add_off_thread("get_blur_scan_status", [](const CallContext&) -> IpcResult {
        auto remaining = service::blur_scan_remaining(db::read_db());
        if (!remaining) return std::unexpected(remaining.error());
        return json::Value{{"remaining", *remaining}};  // one key: no order to lose
    });
    d.add_off_thread("scan_blur_scores", [](const CallContext& call) -> IpcResult {
        const auto channel = progress_channel(call);
        const auto sink = [&](const BlurScanProgress& p) {
            if (channel) (void)channel->send(json::written(p));
        };
        auto scored = service::scan_blur_scores(db::read_db(), service::thumbnail_blur_score(), sink);
        if (!scored) return std::unexpected(scored.error());
        return json::Value(*scored);
    });
    d.add_off_thread("get_blurry_photos", [](const CallContext& call) -> IpcResult {
        auto threshold = call.arg<double>("threshold");
        if (!threshold) return std::unexpected(threshold.error());
        auto limit = call.arg<std::optional<std::uint64_t>>("limit");
        if (!limit) return std::unexpected(limit.error());
        // The service takes a signed bound, so larger values are capped before the cast:
        // 9223372036854775808 becomes INT64_MAX, where a plain cast would turn negative. A missing
        // limit stays nullopt.
        const auto bound = limit->transform([](std::uint64_t l) {
            return static_cast<std::int64_t>(std::min<std::uint64_t>(l, INT64_MAX));
        });
        auto result = service::get_blurry_photos(db::read_db(), *threshold, bound);
        if (!result) return std::unexpected(result.error());
        return json::written(*result);
    });
    d.add_off_thread("smart_pick", [](const CallContext& call) -> IpcResult {
        auto paths = call.arg<std::vector<std::string>>("paths");
        if (!paths) return std::unexpected(paths.error());
        auto items = service::smart_pick(db::read_db(), std::move(*paths));
        if (!items) return std::unexpected(items.error());
        return json::written(*items);
    });
}

}  // namespace qm::app
