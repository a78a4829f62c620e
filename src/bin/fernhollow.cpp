// fernhollow: runs the automatic tagging over the library in the data folder from the console
// and writes every photo's tags to a JSON file. It never talks to a running application: CLIP
// runs in this process, the store is opened as the application opens it, and it writes only
// its result file and its log. Exit 0 after the result is written, 1 after "[atag] FATAL: …".
//   fernhollow [--topk N] [--threshold T] [--out FILE]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/runtime_paths.hpp"
#include "core/shared_state.hpp"
#include "db/legacy_import.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_library.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "platform/data_dirs.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "records/json_writer.hpp"
#include "service/models/ml_service.hpp"
#include "service/tagging/bench_options.hpp"
#include "service/tagging/tag_scoring.hpp"
#include "service/tagging/tag_vocabulary.hpp"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Progress lines: the error stream, and the log file QUILLMERE_BENCH_OUT names (opened, and
// emptied, at the first line).
class BenchLog {
public:
    // One lock covers both outputs, so lines from different threads stay whole and come in the
    // same order in each. The flush after each line means a run that is killed still leaves every
    // line it had logged in the file.
    void line(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        // The flag is set before the open is tried, so the variable is read once and a file that
        // cannot be opened is not tried again; lines then go to the error stream alone.
        if (!opened_) {
            opened_ = true;
            if (const char* p = std::getenv("QUILLMERE_BENCH_OUT"); p && *p) file_.open(p, std::ios::trunc);
        }
        if (file_.is_open()) {
            file_ << text << '\n';
            file_.flush();
        }
    }

private:
    std::mutex mutex_;
    bool opened_ = false;
    std::ofstream file_;
};
BenchLog bench_log;

// The format string is checked against its arguments at compile time, and the text is built before
// BenchLog takes its lock.
template <class... A>
void progress(fmt::format_string<A...> f, A&&... a) {
    bench_log.line(fmt::format(f, std::forward<A>(a)...));
}

// The steady clock does not jump when the system time is changed, and the double keeps fractions
// of a millisecond.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

fs::path data_folder() { return platform::roaming_data_dir() / platform::app_name(); }

// The first candidate that is a regular file wins: the environment variable, then the resources
// folder beside the executable, then the data folder. A variable that names a missing file is
// passed over without an error.
Result<fs::path> resolve_ort_library() {
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("ORT_DYLIB_PATH"); env && *env) candidates.emplace_back(env);
    if (auto dir = ml::exe_dir()) candidates.push_back(*dir / "resources" / "onnxruntime" / "libonnxruntime.so");
    candidates.push_back(data_folder() / "libonnxruntime.so");
    for (const auto& c : candidates) {
        // With an error code the check answers false for a path it cannot examine instead of
        // throwing, so the search goes on to the next candidate.
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return fail_text("找不到 libonnxruntime.so");
}

// The steps depend on each other: the runtime's path is set before the runtime starts, CLIP is
// loaded before labels are embedded, and the database is opened before the vector store that is
// built on it. A failure in any of these returns at once, before a result file exists.
Result<void> run_benchmark(const service::BenchOptions& opts) {
    auto ort = resolve_ort_library();
    if (!ort) return std::unexpected(ort.error());
    ::setenv("ORT_DYLIB_PATH", ort->c_str(), 1);
    core::set_ort_dylib_path(*ort);
    progress("[atag] ORT DLL = {}", ort->string());

    const fs::path model_dir = data_folder() / "models";
    progress("[atag] model_dir = {}", model_dir.string());
    if (auto r = ml::pre_init_ort(); !r) return fail_text("pre_init_ort: " + r.error().message);
    const auto& clip = ml::in_process_clip();
    if (auto r = clip.load(model_dir); !r) return std::unexpected(r.error());
    progress("[atag] CLIP 就绪: EP={}", clip.execution_provider());

    db::remove_legacy_vector_files();
    if (auto r = db::init_read_db(platform::photo_db_path()); !r) return std::unexpected(r.error());
    db::LibraryDatabase* rdb = db::read_db();
    if (rdb == nullptr) return fail_text("relational_db 未初始化");
    if (auto s = db::open_shared_vector_store(*rdb, platform::app_data_dir()); !s) return std::unexpected(s.error());
    const std::uint64_t live = service::embedded_count();
    progress("[atag] vec.f16: {} 行", live);
    // An empty store ends the run as an error, so an earlier result file is not replaced by an
    // empty one.
    if (live == 0) return fail_text("向量库为空");
    auto vectors = db::PhotoLibrary::shared().all_vectors();
    if (!vectors) return std::unexpected(vectors.error());
    progress("[atag] 图像向量: {} 张", vectors->size());

    const auto t_labels = std::chrono::steady_clock::now();
    // A label that fails to embed is only reported, and the run goes on. These warnings go
    // straight to the error stream and not through BenchLog, so the log file shows such a loss
    // only in the label count below.
    auto labels = service::embed_tag_labels(clip, [](std::string_view prompt, std::string_view error) {
        std::fprintf(stderr, "%s\n", fmt::format("[atag] WARN: embed '{}' 失败: {}", prompt, error).c_str());
    });
    progress("[atag] 标签向量: {}/{} 个，耗时 {:.1f}ms", labels.size(), service::kTagLabelCount, ms_since(t_labels));

    const auto t_score = std::chrono::steady_clock::now();
    service::TextEvidence texts;
    // Text evidence is optional: when the query fails, the map stays empty and photos are scored
    // without it. The dates below are handled the same way.
    if (auto lines = db::get_all_ocr_texts(*rdb)) texts = service::texts_by_normalized_path(*lines);
    progress("[atag] OCR 文本证据: {} 张有文本", texts.size());
    service::DateEvidence dates;
    if (auto dated = db::get_dated_paths(*rdb)) dates = service::dates_by_normalized_path(*dated);
    progress("[atag] 拍摄时间证据: {} 张有 datetime", dates.size());

    json::Value result = json::Value::object();
    std::size_t tagged = 0;
    for (const auto& [path, v] : *vectors) {
        auto tags = service::tag_photo(path, v, labels, texts, dates, opts.top_k, opts.threshold);
        json::Value list = json::Value::array();
        for (const auto& t : tags) {
            json::Value e = json::Value::object();
            e["name"] = t.name;
            // A tag without a score is written as null, so a reader of the file can tell it from a
            // score of 0.
            e["score"] = t.score ? json::Value(*t.score) : json::Value(nullptr);
            list.push_back(std::move(e));
        }
        // A photo without tags still gets its entry, as an empty array.
        result[path] = std::move(list);
    }
    // Counted from the finished object: lists of 3, 0 and 1 tags give 2 tagged photos.
    for (const auto& [path, list] : result.items()) tagged += list.empty() ? 0 : 1;
    progress("[atag] 打分完成: {} 张有标签，耗时 {:.1f}ms", tagged, ms_since(t_score));

    const fs::path out = opts.out ? fs::path(*opts.out) : data_folder() / "fernhollow_results.json";
    // Written beside the target and renamed over it, so a kill mid-write leaves the old result.
    if (auto w = platform::write_file_atomic(out, json::dump(result)); !w) return fail_text("写结果失败: " + w.error().message);
    progress("[atag] 结果已写入: {}", out.string());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    core::clip_child_process().store(true);  // CLIP in this process, never a worker child
    // The views point into argv, which lives as long as the process; the program name is skipped.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const service::BenchOptions opts = service::read_bench_options(args);
    // This must come before the first progress line, because BenchLog reads the variable only
    // then. With --out res.json the log goes to res.json.log, replacing any value the caller had
    // set.
    if (opts.out) ::setenv("QUILLMERE_BENCH_OUT", (*opts.out + ".log").c_str(), 1);
    if (auto r = run_benchmark(opts); !r) {
        std::fprintf(stderr, "[atag] FATAL: %s\n", r.error().message.c_str());
        return 1;
    }
    return 0;
}
