// search: the `search` command through the IPC dispatcher (argument reading, the in-flight and
// recent-reply bookkeeping, the similarity threshold and cap, publication for paging and the
// JSON answer) against PhotoLibrary::search alone (the same scan and metadata join) in the same run,
// on a library of real database rows with generated vectors. Every request has a keyword of its
// own, so the 30 s reply cache never answers, and its query vector was computed beforehand with
// the tiny text model, so no inference is timed. Rounds alternate ours and the baseline so a
// shared machine's load hits both alike. Reports p50 and p95 at topK 100 and 10,000.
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

#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/search_ipc.hpp"
#include "core/process_env.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "ml/engine/clip_engine.hpp"
#include "bench_library.hpp"
#include "search_library.hpp"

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

    // Query vectors beforehand: the tiny text model where the fixture is built, generated otherwise.
    struct Plan { std::uint64_t top_k; int requests; };
    const Plan plans[] = {{100, 200}, {10'000, 60}};
    std::unordered_map<std::string, std::vector<float>> queries;
    const bool model = static_cast<bool>(qm::ml::in_process_clip().load(build / "fixtures" / "clip"));
    for (const Plan& p : plans) {
        for (int i = 0; i < p.requests + 5; ++i) {
            const std::string keyword = fmt::format("第 {} 张 topK {} 的照片", i, p.top_k);
            auto v = model ? qm::ml::in_process_clip().embed_text(keyword) : qm::Result<std::vector<float>>(library_vector(1'000'003 + i));
            if (!v || v->size() != kDim) v = library_vector(1'000'003 + i);
            queries.emplace(keyword, std::move(*v));
        }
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
    std::printf("rows %zu, query vectors from %s; goal at topK 100: ratio >= 0.83 (at most 20%% added)\n", rows,
                model ? "the tiny text model" : "generated vectors (tiny model not built)");
    for (const auto& [k, r] : ratios) std::printf("RATIO search_topk%llu %.3f\n", static_cast<unsigned long long>(k), r);
    std::fflush(stdout);
    std::_Exit(0);  // the process-wide runtime and stores are never torn down
}
