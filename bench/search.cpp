// search: the `search` command through the IPC dispatcher (argument reading, the in-flight and
// recent-reply bookkeeping, the similarity threshold and cap, publication for paging and the
// JSON answer) against PhotoLibrary::search alone (the same scan and metadata join) in the same run,
// on a library of real database rows with generated vectors. Every request has a keyword of its
// own, so the 30 s reply cache never answers, and its query vector was planned beforehand, so no
// inference is timed. Rounds alternate ours and the baseline so a shared machine's load hits both
// alike. Reports p50 and p95 at topK 100 and 10,000.
// Then the same search with its query embedded by the in-process engine on the text tower of the
// ViT-B/16-shaped model (BERT-base, random weights), a short keyword (four prompts in one batch),
// against a bare session of that file with the engine's options running the same prompts
// tokenized beforehand, and PhotoLibrary::search; and what a query costs: one prompt (a long
// query), the four prompts of a short one, and a short one the query cache answers.
// Usage: search [rows]   (default 200000; the library is kept in the build tree between runs)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/ranges.h>

#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/search_ipc.hpp"
#include "core/process_env.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "ml/engine/clip_engine.hpp"
#include "service/search/query_embedding.hpp"
#include "bench_library.hpp"
#include "search_library.hpp"
#include "text_tower.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::kDim;
using bench::library_vector;
using bench::ms;
using bench::percentile;

// The query vectors computed beforehand, as the searches' embedding provider (the keywords
// are long queries: one text each, never cached).
class PlannedQueries final : public bench::PlannedQueries {
public:
    explicit PlannedQueries(const std::unordered_map<std::string, std::vector<float>>& queries) : queries_(queries) {}
    qm::Result<qm::ml::Embedding> embed_text(std::string_view text) const override {
        const auto it = queries_.find(std::string(text));
        if (it == queries_.end()) return qm::fail("no cached vector for {}", text);
        return it->second;
    }

private:
    const std::unordered_map<std::string, std::vector<float>>& queries_;
};

}  // namespace

int main(int argc, char** argv) {
    qm::core::prepare_process_environment();  // before any thread
    const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 200'000;
    const fs::path build = QM_BENCH_BINARY_DIR;
    // Before any thread exists: the runtime library of this build, and a data folder of its own.
    setenv("XDG_DATA_HOME", (build / "bench-data").c_str(), 1);
    if (!std::getenv("ORT_DYLIB_PATH"))
        setenv("ORT_DYLIB_PATH", (build / "resources" / "onnxruntime" / "libonnxruntime.so").c_str(), 1);
    qm::core::clip_child_process().store(true);  // the engine in this process

    if (!bench::open_search_library(build, rows, "search")) return 1;
    qm::db::PhotoLibrary& facade = qm::db::PhotoLibrary::shared();

    // The text tower in this process (the searches answer by vector only while a model is up).
    const fs::path models = build / "fixtures" / "clip-vit-b16";
    if (auto loaded = qm::ml::load_in_process_text_first(models); !loaded) {
        std::fprintf(stderr, "search: text encoder: %s\n", loaded.error().message.c_str());
        return 1;
    }
    // Query vectors beforehand.
    struct Plan { std::uint64_t top_k; int requests; };
    const Plan plans[] = {{100, 200}, {10'000, 60}};
    std::unordered_map<std::string, std::vector<float>> queries;
    for (const Plan& p : plans) {
        for (int i = 0; i < p.requests + 5; ++i)
            queries.emplace(fmt::format("第 {} 张 topK {} 的照片", i, p.top_k), library_vector(1'000'003 + i));
    }

    auto runtime = qm::core::start_process_runtime();
    if (!runtime) {
        std::fprintf(stderr, "search: runtime: %s\n", runtime.error().message.c_str());
        return 1;
    }
    qm::core::Runtime* rt = *runtime;
    qm::app::Dispatcher dispatcher(nullptr, bench::runtime_executors(rt));
    const PlannedQueries planned(queries);
    qm::app::register_search_commands(dispatcher, planned);

    std::printf("%-8s %-22s %10s %10s\n", "topK", "path", "p50 ms", "p95 ms");
    std::vector<std::pair<std::uint64_t, double>> ratios;
    for (const Plan& p : plans) {
        std::vector<Clock::duration> ours, baseline;
        for (int i = 0; i < p.requests + 5; ++i) {
            const std::string keyword = fmt::format("第 {} 张 topK {} 的照片", i, p.top_k);
            const auto& vector = queries.at(keyword);
            auto t0 = Clock::now();
            auto reply = dispatcher.call("search", {{"keyword", keyword}, {"topK", p.top_k}, {"pageSize", 100}});
            auto t1 = Clock::now();
            auto hits = facade.search(vector, p.top_k);
            auto t2 = Clock::now();
            if (!reply || !hits) {
                std::fprintf(stderr, "search: %s\n", (!reply ? reply.error() : hits.error()).message.c_str());
                return 1;
            }
            if (i < 5) continue;  // warm-up
            ours.push_back(t1 - t0);
            baseline.push_back(t2 - t1);
        }
        const auto ours50 = percentile(ours, 0.5), base50 = percentile(baseline, 0.5);
        std::printf("%-8llu %-22s %10.2f %10.2f\n", static_cast<unsigned long long>(p.top_k), "dispatcher search",
                    ms(ours50), ms(percentile(ours, 0.95)));
        std::printf("%-8llu %-22s %10.2f %10.2f\n", static_cast<unsigned long long>(p.top_k), "PhotoLibrary::search",
                    ms(base50), ms(percentile(baseline, 0.95)));
        ratios.emplace_back(p.top_k, ms(base50) / ms(ours50));
    }
    std::printf("rows %zu, query vectors planned; goal at topK 100: ratio >= 0.83 (at most 20%% added)\n", rows);

    // The query embedded: a short keyword of its own each round (four prompts, never cached).
    const qm::ml::EmbeddingProvider& engine = qm::ml::in_process_clip();
    qm::app::Dispatcher embedded(nullptr, bench::runtime_executors(rt));
    qm::app::register_search_commands(embedded, engine);
    constexpr int kEmbeddedRounds = 40;
    const auto short_keyword = [](int i) { return fmt::format("日落 {}", i); };
    if (qm::service::query_prompts(short_keyword(299'999)).size() != 4) return 1;  // a short keyword, four prompts
    std::vector<bench::TokenizedPrompts> tokens;
    for (int i = 0; i < kEmbeddedRounds + 3; ++i)
        tokens.push_back(bench::tokenize_prompts(models, qm::service::query_prompts(short_keyword(100'000 + i))));
    bench::BareTextSession bare(models);
    volatile float sink = 0;
    std::vector<Clock::duration> ours, base;
    for (int i = 0; i < kEmbeddedRounds + 3; ++i) {
        const auto vector = library_vector(2'000'003 + i);
        Clock::duration to{}, tb{};
        for (int side = 0; side < 2; ++side) {
            const auto t0 = Clock::now();
            if ((side == 0) == (i % 2 == 0)) {
                auto reply = embedded.call("search", {{"keyword", short_keyword(i)}, {"topK", 100}, {"pageSize", 100}});
                to = Clock::now() - t0;
                if (!reply) {
                    std::fprintf(stderr, "search: embedded: %s\n", reply.error().message.c_str());
                    return 1;
                }
            } else {
                sink = bare.run(tokens[static_cast<std::size_t>(i)]);
                if (!facade.search(vector, 100)) return 1;
                tb = Clock::now() - t0;
            }
        }
        if (i < 3) continue;  // warm-up
        ours.push_back(to);
        base.push_back(tb);
    }
    // What a query costs the engine: the prompts of a long and of a short query, and a short
    // query the query cache answers.
    std::vector<Clock::duration> one, four, cached;
    for (int i = 0; i < 23; ++i) {
        const std::string long_query = fmt::format("一张在海边拍摄的日落照片，天空是橙色的 {}", i);
        const auto prompts = qm::service::query_prompts(short_keyword(200'000 + i));
        auto t0 = Clock::now();
        if (!engine.embed_text(long_query)) return 1;
        auto t1 = Clock::now();
        if (!engine.embed_texts(prompts)) return 1;
        auto t2 = Clock::now();
        if (!qm::service::embed_query(engine, short_keyword(i))) return 1;  // embedded by the search above
        auto t3 = Clock::now();
        if (i < 3) continue;
        one.push_back(t1 - t0);
        four.push_back(t2 - t1);
        cached.push_back(t3 - t2);
    }
    std::printf("\nthe query embedded: ViT-B/16-shaped text tower, %u intra-op threads, a short keyword (%zu prompts: "
                "\"%s\")\n",
                bench::BareTextSession::threads(), qm::service::query_prompts("海边").size(),
                fmt::format("{}", fmt::join(qm::service::query_prompts("…"), "\", \"")).c_str());
    std::printf("%-52s %10s %10s\n", "", "p50 ms", "p95 ms");
    std::printf("%-52s %10.1f %10.1f\n", "dispatcher search topK 100, query embedded", ms(percentile(ours, 0.5)),
                ms(percentile(ours, 0.95)));
    std::printf("%-52s %10.1f %10.1f\n", "bare session, 4 prompts + PhotoLibrary::search", ms(percentile(base, 0.5)),
                ms(percentile(base, 0.95)));
    std::printf("%-52s %10.1f %10.1f\n", "  one prompt (a query over 10 characters)", ms(percentile(one, 0.5)),
                ms(percentile(one, 0.95)));
    std::printf("%-52s %10.1f %10.1f\n", "  four prompts in one batch (a short query)", ms(percentile(four, 0.5)),
                ms(percentile(four, 0.95)));
    std::printf("%-52s %10.3f %10.3f\n", "  a short query again: from the query cache", ms(percentile(cached, 0.5)),
                ms(percentile(cached, 0.95)));
    std::printf("query cache: short queries (<= %zu characters), at most %zu, emptied whole when full; a longer query "
                "is embedded every time\n",
                qm::service::kShortQueryChars, qm::service::kQueryCacheLimit);
    std::printf("goal: embedded ratio (baseline p95 / ours p95) >= 0.9\n");
    for (const auto& [k, r] : ratios) std::printf("RATIO search_topk%llu %.3f\n", static_cast<unsigned long long>(k), r);
    std::printf("RATIO search_embedded_topk100 %.3f\n", ms(percentile(base, 0.95)) / ms(percentile(ours, 0.95)));
    std::fflush(stdout);
    std::_Exit(0);  // the process-wide runtime and stores are never torn down
}
