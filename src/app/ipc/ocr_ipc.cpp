/*
 * Connects the page to text recognition: reading, searching and clearing stored texts, recognising
 * one photo on demand, and running the backfill over the library. Commands on stored texts ask for
 * the database at each call and send the service's result through answer(). The backfill can be
 * driven in two ways: start and cancel answer null and leave progress to get_ocr_status, while
 * backfill_ocr runs a single batch and answers with that batch's result.
 */
#include "app/ipc/ocr_ipc.hpp"

#include "app/ipc/ipc_answer.hpp"
#include "service/library/scope/asset_scope.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "service/indexing/work_resume.hpp"
#include "service/ocr/ocr_backfill.hpp"
#include "service/ocr/ocr_search.hpp"

namespace qm::app {

void shorten_ocr_limits_for_tests() {
    service::use_test_build_ocr_limits();
    // A flow that restarts the application would wait two minutes for each start's text pass.
    service::set_resume_text_pass_delay(std::chrono::seconds(3));
}

void register_ocr_commands(Dispatcher& d) {
    d.add_off_thread("get_photo_texts", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        return answer(service::get_photo_texts(db::read_db(), *path));
    });
    d.add_off_thread("search_by_text", [](const CallContext& call) -> IpcResult {
        auto keyword = call.arg<std::string>("keyword");
        if (!keyword) return std::unexpected(keyword.error());
        // Read for its type only: the cap is fixed.
        auto limit = call.arg<std::optional<std::uint64_t>>("limit");
        // A limit of the wrong type still fails the call, but a valid one, say 10, changes
        // nothing, because the search below receives only the keyword.
        if (!limit) return std::unexpected(limit.error());
        return answer(service::search_by_text(db::read_db(), *keyword));
    });
    d.add_off_thread("clear_ocr_data", [](const CallContext&) -> IpcResult {
        return answer(service::clear_ocr_data(db::read_db()));
    });
    d.add_off_thread("extract_ocr_on_demand", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        service::OnDemandDeps deps;
        // Only the scope check is set; the other members of `deps` keep their defaults. The
        // service needs just a yes or an error, so the value of a passed check is dropped.
        deps.check_scope = [](std::string_view p) -> Result<void> {
            auto inside = service::asset_scope().check(std::filesystem::path(p));
            if (!inside) return std::unexpected(inside.error());
            return {};
        };
        return answer(service::extract_ocr_on_demand(db::read_db(), *path, deps));
    });
    d.add_off_thread("start_ocr_backfill", [](const CallContext&) -> IpcResult {
        // The argument marks the pass as asked for by the user, which lets the service tell it
        // from passes started in other ways.
        service::start_ocr_backfill(service::OcrPassStart::user);
        return nlohmann::json(nullptr);
    });
    d.add_off_thread("cancel_ocr_backfill", [](const CallContext&) -> IpcResult {
        // Answers null whether or not a pass was running; the page learns the effect from
        // get_ocr_status.
        service::cancel_ocr_backfill();
        return nlohmann::json(nullptr);
    });
    d.add_off_thread("backfill_ocr", [](const CallContext& call) -> IpcResult {
        auto size = call.arg<std::optional<std::uint64_t>>("batchSize");
        if (!size) return std::unexpected(size.error());
        // An omitted batchSize means 50, while a given one is used as it is: 200 asks for 200, and
        // 0 is passed on as 0 rather than replaced by the default.
        return answer(service::ocr_backfill_batch(static_cast<std::size_t>(size->value_or(50))));
    });
    d.add_off_thread("get_ocr_status", [](const CallContext&) -> IpcResult {
        return answer(service::ocr_status());
    });
}

}  // namespace qm::app
