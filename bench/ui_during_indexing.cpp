// ui_during_indexing: whether the window stays responsive while the library is indexed. Starts
// `quillmere --serve` (this build's, worker mode, the governor's defaults) on a fresh data folder
// with the tiny image encoder, the text tower of the ViT-B/16-shaped model (BERT-base: each
// search embeds its prompts at a real text encoder's cost) and a generated folder of 2,000 JPEGs, and runs the full scan
// (embed_images_stream) twice on fresh folders: once alone, once beside six clients (a browser's
// connections to one host, a screen a second each) doing what a scrolling grid does: a page of
// the recent listing, the BlurHash codes and thumbnail files of its first screen
// (ensure_blurhashes, get_images_batch, then each thumbnail by /asset), and one search every 6 s
// on one of them, typed as the search box sends it (three refinements of the sentence one after
// the other: the samples of the search line are tripled, the user's activity is the same), over
// HTTP with keep-alive. A search on every connection every 6 s would keep the user active all the
// time: the scan then stood still (96 of 2,000 photos in 11 minutes). After the second scan the
// same clients run as long again (at most a minute) on the idle library, with searches of their
// own (a sentence asked while indexing would come from the query cache).
// Printed: each call's p50/p95 while indexing and idle, and the scan's time alone and beside the
// clients (a search is the user's activity, which the scan steps aside for: a slower scan is
// wanted). Last lines: RATIO ui_<call>_while_indexing = idle p95 / indexing p95 (goal >= 0.5).
// Usage: ui_during_indexing [photos [run]]   (default 2000; the photos are kept in the build tree;
// `run` names the data folders, so two runs can go side by side)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "platform/child_process.hpp"
#include "bench_library.hpp"
#include "bench_photos.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::ms;
using bench::percentile;
constexpr const char* kToken = "ui-bench";
constexpr int kClients = 6;
constexpr std::size_t kScreen = 40;  // the cards of one screen of the grid
// Each connection a screen a second: six screens of cards a second together, a brisk scroll.
constexpr auto kScroll = std::chrono::milliseconds(1000);
// A search counts as the user's activity, which the background work steps aside for (4 s).
constexpr auto kSearchEvery = std::chrono::seconds(6);

// 1024×768 JPEGs (a few hundred kB each, well above the library's smallest photo).
bench::PhotoPlan ui_mix(int) { return {".jpg", 1024, 768}; }

std::string percent_encoded(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One `quillmere --serve` on a data folder of its own, its output lines drained and watched.
class Server {
public:
    // `image` holds the image encoder, `text` the text encoder and its vocabulary.
    bool start(const fs::path& exe, const fs::path& home, const fs::path& image, const fs::path& text, const fs::path& photos) {
        std::error_code ec;
        fs::remove_all(home, ec);
        const fs::path data = home / "data" / "quillmere";
        fs::create_directories(data / "models");
        fs::create_directories(home / "config");
        fs::copy_file(image / "image_encoder_dml.onnx", data / "models" / "image_encoder_dml.onnx",
                      fs::copy_options::overwrite_existing);
        for (const char* f : {"text_encoder.onnx", "vocab.txt"})
            fs::copy_file(text / f, data / "models" / f, fs::copy_options::overwrite_existing);
        std::ofstream(data / "config.json") << nlohmann::json{{"image_dirs", {photos.string()}}}.dump();
        qm::platform::SpawnOptions o;
        o.program = exe;
        o.args = {"--serve"};
        o.env = {{"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"QUILLMERE_IPC_TOKEN", kToken},
                 {"QUILLMERE_MODEL_DIR", ""},
                 {"QUILLMERE_DISABLE_OCR_BACKFILL", "1"},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""}};
        o.out = qm::platform::StdStream::pipe;
        o.err = qm::platform::StdStream::pipe;
        auto child = qm::platform::ChildProcess::spawn(o);
        if (!child) {
            std::fprintf(stderr, "ui_during_indexing: start: %s\n", child.error().message.c_str());
            return false;
        }
        child_.emplace(std::move(*child));
        out_ = std::thread(&Server::drain, this, child_->take_stdout(), true);
        err_ = std::thread(&Server::drain, this, child_->take_stderr(), false);
        const auto deadline = Clock::now() + std::chrono::seconds(180);
        while (Clock::now() < deadline && (port_.load() == 0 || !models_ready_.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (port_.load() == 0 || !models_ready_.load()) {
            std::fprintf(stderr, "ui_during_indexing: the server did not come up with its models\n");
            return false;
        }
        return true;
    }

    int port() const { return port_.load(); }

    void stop() {
        if (!child_) return;
        ::kill(child_->pid(), SIGTERM);
        if (!child_->wait_for(std::chrono::seconds(60))) child_->kill();
        (void)child_->wait();
        if (out_.joinable()) out_.join();
        if (err_.joinable()) err_.join();
        child_.reset();
    }
    ~Server() { stop(); }

private:
    void drain(qm::platform::UniqueFd fd, bool is_stdout) {
        qm::platform::LineReader reader(std::move(fd));
        std::string line;
        while (true) {
            auto r = reader.read_line(line);
            if (!r || *r != qm::platform::LineReader::Status::line) return;
            if (is_stdout) {
                const std::string head = "quillmere: serving at http://127.0.0.1:";
                if (const auto at = line.find(head); at != std::string::npos)
                    port_ = std::atoi(line.c_str() + at + head.size());
            } else if (line.find("[MlService] Models loaded, service ready") != std::string::npos) {
                models_ready_ = true;
            }
        }
    }

    std::optional<qm::platform::ChildProcess> child_;
    std::thread out_, err_;
    std::atomic<int> port_{0};
    std::atomic<bool> models_ready_{false};
};

httplib::Headers auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

// Each call's times, by the call's name.
class Times {
public:
    void add(const std::string& call, Clock::duration d) {
        std::lock_guard lock(mutex_);
        times_[call].push_back(d);
    }
    std::map<std::string, std::vector<Clock::duration>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(times_, {});
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Clock::duration>> times_;
};

// One browser connection scrolling the grid until `stop`; client 0 also searches, its sentences
// numbered from `first_search` (each phase asks sentences of its own: a sentence the other phase
// asked would be answered from the query cache without an embedding).
void scrolling_client(int port, int id, int first_search, const std::atomic<bool>& stop, Times& times,
                      std::atomic<int>& errors) {
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    // As a browser's: without it a request's body waits on the server's delayed ACK (40 ms).
    http.set_tcp_nodelay(true);
    http.set_read_timeout(120, 0);
    http.set_default_headers(auth());
    const auto call = [&](const char* name, const nlohmann::json& args) -> std::optional<nlohmann::json> {
        const auto t0 = Clock::now();
        auto res = http.Post((std::string("/ipc/") + name).c_str(), args.dump(), "application/json");
        const auto took = Clock::now() - t0;
        if (!res || res->status != 200) {
            ++errors;
            return std::nullopt;
        }
        times.add(name, took);
        return nlohmann::json::parse(res->body, nullptr, false);
    };
    std::uint64_t page = static_cast<std::uint64_t>(id), total = 0;
    std::this_thread::sleep_for(kScroll * id / kClients);  // the connections take turns
    int searches = first_search;
    auto last_search = Clock::now() - kSearchEvery + std::chrono::milliseconds(500 * id);
    while (!stop.load()) {
        const std::uint64_t pages = std::max<std::uint64_t>(1, (total + 99) / 100);
        auto recent = call("get_recent_photos", {{"limit", 100}, {"offset", (page % pages) * 100}, {"pageSize", 100}});
        page += kClients;
        std::vector<std::string> paths;
        if (recent && recent->contains("results")) {
            total = recent->value("totalMatches", std::uint64_t{0});
            for (const auto& r : (*recent)["results"]) {
                if (paths.size() == kScreen) break;
                paths.push_back(r.value("path", std::string()));
            }
        }
        if (!paths.empty()) {
            (void)call("ensure_blurhashes", {{"paths", paths}});
            if (auto thumbs = call("get_images_batch", {{"paths", paths}, {"existingOnly", false}}); thumbs && thumbs->is_object()) {
                for (const auto& [photo, v] : thumbs->items()) {
                    const std::string file = v.is_object() ? v.value("path", std::string()) : v.is_string() ? v.get<std::string>() : "";
                    if (file.empty() || file == photo) continue;  // not made: the card shows its BlurHash
                    const auto t0 = Clock::now();
                    auto res = http.Get(("/asset?path=" + percent_encoded(file)).c_str());
                    if (!res || (res->status != 200 && res->status != 206)) {
                        ++errors;
                        continue;
                    }
                    times.add("asset", Clock::now() - t0);
                }
            }
        }
        if (id == 0 && Clock::now() - last_search >= kSearchEvery) {
            last_search = Clock::now();
            for (const char* typed : {"海边", "海边的", "海边的照片"})
                (void)call("search", {{"keyword", fmt::format("{} {}", typed, searches)}, {"topK", 100}, {"pageSize", 100}});
            ++searches;
        }
        std::this_thread::sleep_for(kScroll);
    }
}

// Runs the full scan on `server` (the command answers when the run is over); its duration.
std::optional<Clock::duration> full_scan(int port) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(3600, 0);
    http.set_default_headers(auth());
    (void)http.Post("/ipc/notify_ui_ready", "{}", "application/json");
    http.set_tcp_nodelay(true);
    const auto t0 = Clock::now();
    auto res = http.Post("/ipc/embed_images_stream", "{}", "application/json");
    if (!res || res->status != 200 || res->body.find("started") == std::string::npos) {
        std::fprintf(stderr, "ui_during_indexing: scan: %s\n", res ? res->body.c_str() : "no answer");
        return std::nullopt;
    }
    return Clock::now() - t0;
}

std::map<std::string, std::vector<Clock::duration>> run_clients(int port, int first_search,
                                                                const std::function<void()>& while_running,
                                                                std::atomic<int>& errors) {
    Times times;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back(scrolling_client, port, c, first_search, std::cref(stop), std::ref(times), std::ref(errors));
    while_running();
    stop = true;
    for (auto& t : clients) t.join();
    return times.take();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string run = argc > 2 ? std::string("-") + argv[2] : std::string();
    const fs::path build = QM_BENCH_BINARY_DIR;
    const fs::path root = build / "bench-data" / "ui_during_indexing";
    if (VIPS_INIT(argv[0]) != 0) return 1;
    const auto photos = bench::generate(root / ("photos-" + std::to_string(count)), count, ui_mix);
    if (photos.size() != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "ui_during_indexing: %zu of %d photos made\n", photos.size(), count);
        return 1;
    }
    const fs::path exe = build / "quillmere";
    const fs::path models = build / "fixtures" / "clip";
    const fs::path text_models = build / "fixtures" / "clip-vit-b16";
    const fs::path folder = root / ("photos-" + std::to_string(count));

    std::optional<Clock::duration> alone;
    {
        Server server;
        if (!server.start(exe, root / ("run-alone" + run), models, text_models, folder)) return 1;
        alone = full_scan(server.port());
        if (!alone) return 1;
    }
    std::atomic<int> errors{0};
    std::optional<Clock::duration> beside;
    std::map<std::string, std::vector<Clock::duration>> indexing, idle;
    {
        Server server;
        if (!server.start(exe, root / ("run-clients" + run), models, text_models, folder)) return 1;
        const int port = server.port();
        indexing = run_clients(port, 0, [&] { beside = full_scan(port); }, errors);
        if (!beside) return 1;
        idle = run_clients(port, 1'000'000, [&] { std::this_thread::sleep_for(std::min<Clock::duration>(*beside, std::chrono::seconds(60))); },
                           errors);
    }

    std::printf("ui_during_indexing: %d photos, tiny image encoder, ViT-B/16-shaped text tower, %d clients\n", count, kClients);
    std::printf("full scan alone %.1f s, beside the clients %.1f s (%.2fx: the governor yields to the user)\n",
                ms(*alone) / 1000.0, ms(*beside) / 1000.0, ms(*beside) / ms(*alone));
    std::printf("%-20s %8s %10s %10s %8s %10s %10s\n", "call", "n idx", "p50 ms", "p95 ms", "n idle", "p50 ms", "p95 ms");
    std::vector<std::pair<std::string, double>> ratios;
    for (const auto& [name, during] : indexing) {
        const auto it = idle.find(name);
        if (during.empty() || it == idle.end() || it->second.empty()) continue;
        const auto& calm = it->second;
        std::printf("%-20s %8zu %10.1f %10.1f %8zu %10.1f %10.1f\n", name.c_str(), during.size(), ms(percentile(during, 0.5)),
                    ms(percentile(during, 0.95)), calm.size(), ms(percentile(calm, 0.5)), ms(percentile(calm, 0.95)));
        ratios.emplace_back(name, ms(percentile(calm, 0.95)) / std::max(ms(percentile(during, 0.95)), 1e-6));
    }
    if (errors.load() != 0) std::printf("failed calls: %d\n", errors.load());
    std::printf("goal: every ratio (idle p95 / indexing p95) >= 0.5\n");
    for (const auto& [name, r] : ratios) std::printf("RATIO ui_%s_while_indexing %.3f\n", name.c_str(), r);
    std::fflush(stdout);
    return 0;
}
