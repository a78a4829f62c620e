// cold_search: the first search after the models were unloaded for idleness. On the
// ViT-B/16-shaped models (real shapes, generated weights: the image tower and the BERT-base text
// tower of about a hundred million weights) and a library of real rows with
// vectors, each round unloads the in-process engine as the idle unloader does (its clock moved
// past the 30-minute limit), then times the `search` command through the IPC dispatcher until it
// answers: the text encoder loads, the query's prompts are embedded, the scan runs. The baseline
// is the least that answer needs: a bare ONNX Runtime session created on the same text model with
// the engine's options, one inference of the same prompts (tokenized beforehand) and the scan
// through PhotoLibrary::search. Rounds alternate the two. Also printed, untimed by the ratio:
// the reload of both encoders, which a text query used to wait for, and the application's default
// road, the CLIP worker process stopped for idleness and started again by the query.
// Usage: cold_search [rows]   (default 200000; the library is shared with the search benchmark)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/search_ipc.hpp"
#include "core/process_env.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/engine/clip_lifecycle.hpp"
#include "ml/engine/clip_session.hpp"
#include "ml/engine/clip_vocab.hpp"
#include "ml/worker/clip_worker.hpp"
#include "ml/worker/clip_worker_pool.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "ml/engine/tokenizer.hpp"
#include "service/search/query_embedding.hpp"
#include "bench_library.hpp"
#include "search_library.hpp"
#include "text_tower.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::ms;
using bench::percentile;

// The engine's clock, moved on by the benchmark to make the engine idle.
std::atomic<std::uint64_t> g_now_ms{1'000'000'000};
struct BenchSurroundings : qm::ml::SystemClipSurroundings {
    std::uint64_t now_ms() const override { return g_now_ms.load(); }
};

// Unloads the engine as the idle unloader would after half an hour without a use.
bool unload_for_idleness() {
    g_now_ms += qm::ml::kClipIdleLimitMs + 60'000;
    return qm::ml::in_process_clip().unload_if_idle();
}

}  // namespace

int main(int argc, char** argv) {
    qm::core::prepare_process_environment();  // before any thread
    if (argc > 2 && std::string_view(argv[1]) == "--clip-worker") {
        (void)qm::ml::run_clip_worker(argv[2]);
        return 0;
    }
    const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 200'000;
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path build = QM_BENCH_BINARY_DIR;
    const fs::path models = build / "fixtures" / "clip-vit-b16";
    setenv("XDG_DATA_HOME", (build / "bench-data").c_str(), 1);
    if (!std::getenv("ORT_DYLIB_PATH"))
        setenv("ORT_DYLIB_PATH", (build / "resources" / "onnxruntime" / "libonnxruntime.so").c_str(), 1);
    qm::core::clip_child_process().store(true);  // the engine in this process
    static const BenchSurroundings surroundings;
    qm::ml::set_clip_surroundings(&surroundings);

    if (!bench::open_search_library(build, rows, "cold_search")) return 1;
    qm::db::PhotoLibrary& facade = qm::db::PhotoLibrary::shared();
    const qm::ml::EmbeddingProvider& clip = qm::ml::in_process_clip();
    if (auto ok = clip.load(models); !ok) {
        std::fprintf(stderr, "cold_search: engine: %s\n", ok.error().message.c_str());
        return 1;
    }

    auto runtime = qm::core::start_process_runtime();
    if (!runtime) return 1;
    qm::core::Runtime* rt = *runtime;
    qm::app::Dispatcher dispatcher(nullptr, bench::runtime_executors(rt));
    qm::app::register_search_commands(dispatcher, clip);

    // The bare road's input: the prompts a search of the keyword embeds, tokenized beforehand.
    const std::string sample = "海边的日落";
    const std::vector<std::string> prompts = qm::service::query_prompts(sample);
    bench::TokenizedPrompts tokens = bench::tokenize_prompts(models, prompts);
    const unsigned threads = bench::BareTextSession::threads();
    const std::vector<float> query = bench::library_vector(3'000'017);
    volatile float sink = 0;
    auto bare = [&] {
        bench::BareTextSession session(models);
        sink = session.run(tokens);
        // The scan answers with the engine's vector in the command; a planned one stands for it here.
        if (!facade.search(query, 100)) std::exit(1);
    };

    constexpr int kRounds = 9;  // after one warm-up round of each
    std::vector<Clock::duration> ours, base, both;
    for (int i = 0; i <= kRounds; ++i) {
        if (!unload_for_idleness()) {
            std::fprintf(stderr, "cold_search: the engine did not unload\n");
            return 1;
        }
        // A keyword of its own each round: the reply cache never answers.
        const nlohmann::json args = {{"keyword", fmt::format("{} {}", sample, i)}, {"topK", 100}, {"pageSize", 100}};
        Clock::duration to{}, tb{};
        const bool ours_first = i % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const auto t0 = Clock::now();
            if ((side == 0) == ours_first) {
                auto reply = dispatcher.call("search", args);
                to = Clock::now() - t0;
                if (!reply) {
                    std::fprintf(stderr, "cold_search: search: %s\n", reply.error().message.c_str());
                    return 1;
                }
            } else {
                bare();
                tb = Clock::now() - t0;
            }
        }
        // Both encoders reloaded, as every reload did before a text query loaded its own alone.
        if (!unload_for_idleness()) return 1;
        const auto t0 = Clock::now();
        if (auto ok = clip.ensure_loaded(); !ok) {
            std::fprintf(stderr, "cold_search: reload: %s\n", ok.error().message.c_str());
            return 1;
        }
        const auto tw = Clock::now() - t0;
        if (i == 0) continue;  // warm-up: the files come into the page cache
        ours.push_back(to);
        base.push_back(tb);
        both.push_back(tw);
    }

    // The application's default road: the CLIP worker process stopped for idleness, started again
    // by the search's embedding (this program as the worker), the prompts embedded there, the scan.
    qm::ml::ClipWorkerPoolOptions pool_options;
    pool_options.command = [&self](const fs::path& dir) -> qm::Result<qm::platform::SpawnOptions> {
        qm::platform::SpawnOptions o;
        o.program = self;
        o.args = {"--clip-worker", dir.string()};
        o.in = qm::platform::StdStream::pipe;
        o.out = qm::platform::StdStream::pipe;
        o.err = qm::platform::StdStream::null;
        return o;
    };
    qm::ml::ClipWorkerPool pool(pool_options);
    if (auto ok = pool.ensure(models); !ok) {
        std::fprintf(stderr, "cold_search: worker: %s\n", ok.error().message.c_str());
        return 1;
    }
    std::vector<Clock::duration> worker;
    for (int i = 0; i <= 5; ++i) {
        if (!pool.shutdown_idle()) return 1;
        const auto t0 = Clock::now();
        if (!pool.get_or_spawn(models) || !pool.request(qm::ml::TextsRequest{prompts}) || !facade.search(query, 100)) {
            std::fprintf(stderr, "cold_search: the worker road failed\n");
            return 1;
        }
        if (i > 0) worker.push_back(Clock::now() - t0);
    }

    std::error_code ec;
    std::printf("cold_search: %zu photos, ViT-B/16-shaped encoders (text %.0f MB, image %.0f MB), %u intra-op threads, "
                "%zu prompts a query\n",
                rows, static_cast<double>(fs::file_size(models / "text_encoder.onnx", ec)) / 1e6,
                static_cast<double>(fs::file_size(models / "image_encoder_dml.onnx", ec)) / 1e6, threads, prompts.size());
    std::printf("%-58s %9s %9s\n", "", "p50 ms", "max ms");
    std::printf("%-58s %9.1f %9.1f\n", "idle unload -> first answered search (dispatcher)", ms(percentile(ours, 0.5)),
                ms(percentile(ours, 1.0)));
    std::printf("%-58s %9.1f %9.1f\n", "bare text session + one inference + the scan", ms(percentile(base, 0.5)),
                ms(percentile(base, 1.0)));
    std::printf("%-58s %9.1f %9.1f\n", "reload of both encoders (what a text query waited for)",
                ms(percentile(both, 0.5)), ms(percentile(both, 1.0)));
    std::printf("%-58s %9.1f %9.1f\n", "worker road: stopped worker started, prompts embedded, scan",
                ms(percentile(worker, 0.5)), ms(percentile(worker, 1.0)));
    std::printf("goal: ratio (baseline p50 / ours p50) >= 0.8; idle unload -> first answer < 1500 ms\n");
    std::printf("RATIO cold_search %.3f\n", ms(percentile(base, 0.5)) / ms(percentile(ours, 0.5)));
    std::fflush(stdout);
    std::_Exit(0);  // the process-wide runtime and stores are never torn down
}
