/*
 * Puts the tagging, classification and auto-categorising services behind IPC commands. The
 * handlers read their arguments, fill in defaults for empty ones and hand the work to the service
 * with the shared tagging sources, the tagging data folder or the read database. All but
 * start_auto_categorize are registered off-thread, because their service calls run to a result
 * before the command can answer.
 */
#include "app/ipc/tagging_ipc.hpp"

#include <optional>

#include "app/ipc/ipc_answer.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "service/tagging/auto_categorize.hpp"
#include "service/tagging/auto_tag.hpp"
#include "service/library/result_files.hpp"

namespace qm::app {

namespace {

// Shared by the preview and apply commands, so both fall back to the same sample of 50 when the
// caller gives no limit. A limit of 0 is passed on as 0, since only an empty optional takes the
// default.
Result<std::uint64_t> sample_limit(const CallContext& call) {
    auto limit = call.arg<std::optional<std::uint64_t>>("sampleLimit");
    if (!limit) return std::unexpected(limit.error());
    return limit->value_or(50);
}

}  // namespace

void register_tagging_commands(Dispatcher& d) {
    d.add_off_thread("auto_tag", [](const CallContext& call) -> IpcResult {
        auto top_k = call.arg<std::optional<std::uint64_t>>("topK");
        if (!top_k) return std::unexpected(top_k.error());
        auto threshold = call.arg<std::optional<float>>("threshold");
        if (!threshold) return std::unexpected(threshold.error());
        // An empty topK becomes 5 and an empty threshold 0.26. The classification command below
        // has its own default of 0.25, so changing one does not change the other.
        return answer(service::auto_tag(service::shared_tagging_sources(),
                                        {top_k->value_or(5), threshold->value_or(0.26f)}));
    });
    d.add_off_thread("get_auto_tags",
                     [](const CallContext&) -> IpcResult { return answer(service::library_auto_tags()); });
    d.add_off_thread("forget_auto_tag", [](const CallContext& call) -> IpcResult {
        auto name = call.arg<std::string>("name");
        if (!name) return std::unexpected(name.error());
        auto path = call.arg<std::optional<std::string>>("path");
        if (!path) return std::unexpected(path.error());
        // The optional view points into the string held by path, which stays alive until this call
        // has returned. An empty path is passed as nullopt, so the service can tell it from an
        // empty string.
        auto done = service::forget_auto_tag(service::tagging_data_dir(), *name,
                                             *path ? std::optional<std::string_view>(**path) : std::nullopt);
        if (!done) return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });
    d.add_off_thread("auto_classify", [](const CallContext& call) -> IpcResult {
        auto threshold = call.arg<std::optional<float>>("threshold");
        if (!threshold) return std::unexpected(threshold.error());
        return answer(service::auto_classify(service::shared_tagging_sources(), threshold->value_or(0.25f)));
    });
    d.add_off_thread("get_auto_classification", [](const CallContext&) -> IpcResult {
        return answer(service::get_auto_classification(service::tagging_data_dir()));
    });
    d.add_off_thread("auto_categorize_preview", [](const CallContext& call) -> IpcResult {
        auto limit = sample_limit(call);
        if (!limit) return std::unexpected(limit.error());
        return answer(service::auto_categorize_preview(db::read_db(), *limit));
    });
    d.add_off_thread("auto_categorize_apply", [](const CallContext& call) -> IpcResult {
        auto limit = sample_limit(call);
        if (!limit) return std::unexpected(limit.error());
        return answer(service::auto_categorize_apply(db::read_db(), *limit));
    });
    // Uses add rather than add_off_thread: it hands over the shared background job and answers
    // null at once, so the answer says nothing about the outcome.
    d.add("start_auto_categorize", [](const CallContext&) -> IpcResult {
        service::start_auto_categorize(service::shared_background_categorize());
        return nlohmann::json(nullptr);
    });
    d.add_off_thread("undo_auto_categorize", [](const CallContext&) -> IpcResult {
        auto n = service::undo_auto_categorize(db::read_db());
        if (!n) return std::unexpected(n.error());
        // Answers the number the service returned, not null as the start command does.
        return nlohmann::json(*n);
    });
}

}  // namespace qm::app
