/*
 * Two blocking poll loops, one for the embedding model and one for the library's database and
 * vector store. Both test their goal before the first sleep, so one already met costs no delay,
 * and both compare the limit only between naps, so a wait can outlast it by about one nap.
 */
#include "service/indexing/model_wait.hpp"

#include <thread>

#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"
#include "ml/provider.hpp"
#include "service/models/ml_service.hpp"

namespace qm::service {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(500);

}  // namespace

ModelProbe model_probe(const ml::EmbeddingProvider& embeddings) {
    return ModelProbe{[] { return model_status().exists; }, [&embeddings] { return embeddings.ready(); },
                      [&embeddings] { return embeddings.init_error(); }};
}

ModelWait wait_for_embed_model(const CancelToken& token, const ModelProbe& probe, std::chrono::milliseconds limit) {
    // An already loaded model passes even when its folder reports nothing installed.
    if (!probe.installed() && !probe.ready()) return {ModelWaitState::absent, {}};
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        // The order settles ties: a stop beats a ready model, and a model that became ready during
        // the last nap beats the limit.
        if (token && token->load()) return {ModelWaitState::stopped, {}};
        if (probe.ready()) return {ModelWaitState::ready, {}};
        if (auto e = probe.load_error()) return {ModelWaitState::failed, std::move(*e)};
        if (std::chrono::steady_clock::now() - started > limit) return {ModelWaitState::timed_out, {}};
        std::this_thread::sleep_for(kPoll);
    }
}

bool wait_for_library_open(std::chrono::milliseconds limit, const std::function<bool()>& stopped) {
    const auto start = std::chrono::steady_clock::now();
    while (db::read_db() == nullptr || !db::current_vec_store().has_value()) {
        if (stopped() || std::chrono::steady_clock::now() - start > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace qm::service
