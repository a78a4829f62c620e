/*
 * Registers the folder counts, which run on the blocking executor, and the start of the vector
 * backfill, which is only launched here and so is placed by the command table.
 */
#include "app/ipc/indexing_ipc.hpp"

#include "db/photo_library.hpp"
#include "records/json_codec.hpp"
#include "service/indexing/embed_backfill.hpp"
#include "service/indexing/folder_prescan.hpp"
#include "service/models/ml_service.hpp"

namespace qm::app {

void register_indexing_commands(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    d.add_off_thread("prescan_dir", [](const CallContext& call) -> IpcResult {
        auto dir = call.arg<std::string>("dir");
        if (!dir) return std::unexpected(dir.error());
        return json::written(service::prescan_dir(db::PhotoLibrary::shared(), *dir));
    });
    d.add_off_thread("get_dir_stats", [](const CallContext& call) -> IpcResult {
        auto dirs = call.arg<std::vector<std::string>>("dirs");
        // One entry that isn't a string refuses the whole list, and no folder is counted.
        if (!dirs) return std::unexpected(dirs.error());
        auto rows = service::get_dir_stats(db::read_db(), *dirs);
        if (!rows) return std::unexpected(rows.error());
        return json::written(*rows);
    });
    d.add("backfill_embeddings", [&embeddings](const CallContext&) -> IpcResult {
        // Tested before the launch, so without a ready CLIP model the UI gets this error and no
        // backfill starts.
        if (!service::clip_ready()) return fail("CLIP 模型未加载，无法回填向量");
        service::launch_embed_backfill(service::BackfillTrigger::command, embeddings);
        // True means the backfill was launched, not that it has finished or succeeded.
        return nlohmann::json(true);
    });
}

}  // namespace qm::app
