// The model download against a loopback server that honours Range and If-Range and misbehaves
// on purpose (dropped and stalled connections, wrong sizes, redirects), with the tiny fixture
// models and the real trial load. The loading pass is a counter here.
#include "service/models/model_download.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "unit/service/models/loopback_http.hpp"

using namespace qm;
using namespace qm::service;
using namespace qm::platform;  // the transfer under the download
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path fixture(const char* name) {
    const char* bin = std::getenv("QM_BINARY_DIR");
    return fs::path(bin ? bin : ".") / "fixtures" / "clip" / name;
}

const char* kImage = "image_encoder_dml.onnx";
const char* kText = "text_encoder.onnx";
const char* kVocab = "vocab.txt";

}  // namespace

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {kImage, kText, kVocab}) {
            qm_test::LoopbackHttp::File file;
            file.body = read_all(fixture(f));
            ASSERT_FALSE(file.body.empty()) << "fixture " << f << " missing";
            server.put(std::string("/dl/") + f, file);
        }
        env.model_dir = dir.path / "models";
        env.image_url = server.url("/dl/image_encoder_dml.onnx");
        env.http.connect_timeout = std::chrono::seconds(5);
        env.http.stall_timeout = std::chrono::seconds(1);
        env.http.retry_delay = std::chrono::milliseconds(50);
        env.ensure_vocab = [](const fs::path&) {};
        env.clip_ready = [this] { return ready; };
        env.load = [this]() -> Result<void> {
            ++loads;
            return {};
        };
        env.loaded_state = [] {};
        env.poll = std::chrono::milliseconds(20);
        env.progress_spacing = std::chrono::milliseconds(50);
    }

    Result<ModelLoadResult> run(bool force = false) {
        return download_models(force, [this](const ModelFileProgress& p) {
            std::lock_guard lock(progress_mutex);
            progress.push_back(p);
        }, env);
    }

    // Requests that fetch the body (not the one-byte probes).
    std::vector<qm_test::LoopbackHttp::Request> fetches(const char* file) {
        std::vector<qm_test::LoopbackHttp::Request> out;
        for (auto& r : server.requests_for(std::string("/dl/") + file))
            if (r.range != "bytes=0-0") out.push_back(r);
        return out;
    }

    void expect_installed(const char* file) {
        EXPECT_EQ(read_all(env.model_dir / file), read_all(fixture(file))) << file;
        EXPECT_FALSE(fs::exists(env.model_dir / (std::string(file) + ".temp"))) << file;
    }

    ModelFileProgress last_progress(const std::string& file) {
        std::lock_guard lock(progress_mutex);
        for (auto it = progress.rbegin(); it != progress.rend(); ++it)
            if (it->filename == file) return *it;
        return {};
    }

    qm_test::TempDir dir{"qm-download"};
    qm_test::LoopbackHttp server;
    ModelDownloadEnv env;
    bool ready = false;
    int loads = 0;
    std::mutex progress_mutex;
    std::vector<ModelFileProgress> progress;
};

TEST_F(DownloadTest, ResumesAfterADroppedConnectionAndInstallsFilesThatLoad) {
    const std::uint64_t half = read_all(fixture(kText)).size() / 2;
    server.change("/dl/text_encoder.onnx", [&](auto& f) { f.drop_after = half; });
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (ModelLoadResult{true, true, std::nullopt}));
    for (const char* f : {kImage, kText, kVocab}) expect_installed(f);
    EXPECT_EQ(loads, 1);

    const auto text = fetches(kText);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0].range, "");
    EXPECT_EQ(text[1].range, "bytes=" + std::to_string(half) + "-");  // resumed, not restarted
    EXPECT_EQ(text[1].if_range, "\"v1\"");
    const auto p = last_progress(kText);
    EXPECT_EQ(p.progress, 100u);
    EXPECT_EQ(p.total, read_all(fixture(kText)).size());
    EXPECT_EQ(last_progress(kVocab).progress, 100u);  // no vocabulary was at hand: fetched beside the text encoder
}

TEST_F(DownloadTest, AFileThatChangedOnTheServerStartsOverInsteadOfBeingSpliced) {
    fs::create_directories(env.model_dir);
    const fs::path working = env.model_dir / "image_encoder_dml.onnx.temp";
    std::ofstream(working, std::ios::binary) << std::string(5000, 'x');  // bytes of an older version
    std::ofstream(validator_path(working), std::ios::binary) << "\"old\"";
    std::ofstream(env.model_dir / kVocab, std::ios::binary) << read_all(fixture(kVocab));
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    expect_installed(kImage);
    const auto image = fetches(kImage);
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].range, "bytes=5000-");
    EXPECT_EQ(image[0].if_range, "\"old\"");  // the server answered the whole new file
    EXPECT_TRUE(fetches(kVocab).empty());     // a vocabulary was present
}

TEST_F(DownloadTest, WrongSizesAndFilesThatAreNoModelAreRefusedAndRemoved) {
    const std::string image = read_all(fixture(kImage));
    struct Case {
        const char* why;
        std::function<void(qm_test::LoopbackHttp::File&)> serve;
        std::string error;  // expected prefix
        bool temp_kept;
    };
    const std::vector<Case> cases = {
        {"larger than announced", [&](auto& f) { f.claim_total = image.size() - 100; },
         "File corrupted during download (size mismatch). Deleted image_encoder_dml.onnx", false},
        {"smaller than announced", [&](auto& f) { f.claim_total = image.size() + 100; },
         "Download interrupted for image_encoder_dml.onnx: got " + std::to_string(image.size()) + " bytes, expected " +
             std::to_string(image.size() + 100) + " bytes",
         true},
        {"bytes that are no model", [&](auto& f) { f.body = std::string(image.size(), '\x5a'); },
         "下载的 image_encoder_dml.onnx 不是可用的模型文件，已删除: ", false},
        {"another model's inputs", [&](auto& f) { f.body = read_all(fixture(kText)); },
         "下载的 image_encoder_dml.onnx 不是可用的模型文件，已删除: the model has no input pixel_values", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(env.model_dir);
        qm_test::LoopbackHttp::File f;
        f.body = image;
        f.etag = std::string("\"") + c.why + "\"";
        c.serve(f);
        server.put("/dl/image_encoder_dml.onnx", f);
        auto r = run();
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.why << ": " << r.error().message;
        EXPECT_FALSE(fs::exists(env.model_dir / kImage)) << c.why;
        EXPECT_EQ(fs::exists(env.model_dir / "image_encoder_dml.onnx.temp"), c.temp_kept) << c.why;
        EXPECT_EQ(loads, 0) << c.why;
    }
}

TEST_F(DownloadTest, WithoutAnAddressTheRunFailsAtOnceNamingTheSettingAndTheFolder) {
    env.image_url.clear();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("model_download_url"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(env.model_dir.string()), std::string::npos) << r.error().message;
    EXPECT_TRUE(server.requests().empty());

    env.image_url = "http://example.com/dl/image_encoder_dml.onnx";
    auto plain = run();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message.rfind("model_download_url 不可用: plain http", 0), 0u) << plain.error().message;
    env.image_url = server.url("/dl/");
    auto derived = run();
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error().message, "无法从 model_download_url 推导 TXT 模型地址，请在配置文件设置 model_download_url_txt");
}

TEST_F(DownloadTest, RedirectsFollowTheAddressRule) {
    qm_test::LoopbackHttp::File moved_file, away_file;
    moved_file.redirect_to = server.url("/dl/image_encoder_dml.onnx");
    away_file.redirect_to = "http://example.invalid/image_encoder_dml.onnx";
    server.put("/moved/image_encoder_dml.onnx", moved_file);
    server.put("/away/image_encoder_dml.onnx", away_file);
    env.text_url = server.url("/dl/text_encoder.onnx");

    env.image_url = server.url("/away/image_encoder_dml.onnx");
    auto away = run();
    ASSERT_FALSE(away);
    EXPECT_NE(away.error().message.find("redirect refused: plain http"), std::string::npos) << away.error().message;

    env.image_url = server.url("/moved/image_encoder_dml.onnx");
    auto moved = run();
    ASSERT_TRUE(moved) << moved.error().message;
    expect_installed(kImage);
}

TEST_F(DownloadTest, AStalledTransferTimesOutAndResumes) {
    const std::uint64_t part = read_all(fixture(kText)).size() / 3;
    server.change("/dl/text_encoder.onnx", [&](auto& f) { f.stall_after = part; });
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    expect_installed(kText);
    const auto text = fetches(kText);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[1].range, "bytes=" + std::to_string(part) + "-");
}

TEST_F(DownloadTest, ASecondRunIsRefusedAndCancelKeepsThePartialFile) {
    env.http.stall_timeout = std::chrono::seconds(60);
    server.change("/dl/image_encoder_dml.onnx", [](auto& f) { f.stall_after = 1000; });
    auto first = std::async(std::launch::async, [this] { return run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fetches(kImage).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = download_models(false, {}, env);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "模型下载已在进行中");
    cancel_download();
    auto r = first.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Download cancelled");
    EXPECT_FALSE(fs::exists(env.model_dir / kImage));
    EXPECT_TRUE(fs::exists(env.model_dir / "image_encoder_dml.onnx.temp"));
    server.release_stalls();

    auto resumed = run();  // the next run clears the cancel request and goes on from the partial data
    ASSERT_TRUE(resumed) << resumed.error().message;
    expect_installed(kImage);
    EXPECT_EQ(fetches(kImage).back().range.rfind("bytes=", 0), 0u);
}

TEST_F(DownloadTest, FilesInPlaceAreKeptForceFetchesThemAgainAndARunningEngineIsNotReloaded) {
    fs::create_directories(env.model_dir);
    for (const char* f : {kImage, kText, kVocab}) fs::copy_file(fixture(f), env.model_dir / f);
    server.change("/dl/image_encoder_dml.onnx", [](auto& f) { f.refuse_probe = true; });  // sized through HEAD
    auto kept = run();
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(fetches(kImage).empty());
    EXPECT_EQ(server.requests_for("/dl/image_encoder_dml.onnx", "HEAD").size(), 1u);
    for (const char* f : {kImage, kText}) {
        const auto p = last_progress(f);
        EXPECT_EQ(p.progress, 100u) << f;
        EXPECT_EQ(p.total, fs::file_size(fixture(f))) << f;
        EXPECT_EQ(p.cancelled, std::nullopt) << f;
    }
    EXPECT_EQ(loads, 1);

    ready = true;
    auto forced = run(true);
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_EQ(*forced, (ModelLoadResult{true, true, std::nullopt}));
    EXPECT_EQ(loads, 1);  // the engine already runs
    EXPECT_EQ(fetches(kText).size(), 1u);
    for (const char* f : {kImage, kText}) expect_installed(f);
}

// A forced download replaces the files in place only with files that passed their checks: one
// that fails leaves the user the models that worked.
TEST_F(DownloadTest, AForcedDownloadThatFailsKeepsTheInstalledModels) {
    struct Case {
        const char* why;
        std::function<void()> break_it;
    };
    const Case cases[] = {
        {"the server has no such file", [this] { env.image_url = server.url("/gone/image_encoder_dml.onnx"); }},
        {"the server sends bytes that are no model",
         [this] {
             server.change("/dl/image_encoder_dml.onnx", [](auto& f) { f.body = std::string(f.body.size(), '\x5a'); });
         }},
    };
    fs::create_directories(env.model_dir);
    for (const auto& c : cases) {
        for (const char* f : {kImage, kText, kVocab})
            fs::copy_file(fixture(f), env.model_dir / f, fs::copy_options::overwrite_existing);
        c.break_it();
        EXPECT_FALSE(run(true)) << c.why;
        for (const char* f : {kImage, kText})
            EXPECT_TRUE(read_all(env.model_dir / f) == read_all(fixture(f))) << c.why << ": " << f;
    }
}

TEST(DownloadAddresses, TheAddressRuleDerivationAndSizeHeaders) {
    const std::vector<std::pair<std::string, bool>> urls = {
        {"https://models.example.org/dl/image_encoder_dml.onnx", true},
        {"HTTPS://models.example.org/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://[::1]:8080/x", true},
        {"http://localhost/x", false},
        {"http://models.example.org/x", false},
        {"ftp://models.example.org/x", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [url, ok] : urls) EXPECT_EQ(check_download_url(url).has_value(), ok) << url;

    EXPECT_EQ(display_url("https://me:secret@h.example/d/image.onnx?sig=abc#x"), "https://h.example/d/image.onnx");
    EXPECT_EQ(derive_text_url("https://h/downloads/image_encoder_dml.onnx").value(), "https://h/downloads/text_encoder.onnx");
    EXPECT_EQ(derive_text_url("https://h/d/image.onnx?sig=abc").value(), "https://h/d/text_encoder.onnx");
    EXPECT_EQ(derive_text_url("image.onnx").value(), "text_encoder.onnx");
    EXPECT_FALSE(derive_text_url("https://h/d/").has_value());

    const std::vector<std::tuple<std::string, bool, std::optional<std::uint64_t>>> sizes = {
        {"bytes 0-0/21470", true, 21470}, {"bytes 0-0/+12", true, 12}, {"bytes 0-0/*", true, std::nullopt},
        {"bytes 0-0/12x", true, std::nullopt}, {"bytes 0-0/0", true, std::nullopt}, {"4096", false, 4096},
        {"-5", false, std::nullopt}, {"99999999999999999999999", false, std::nullopt}, {"12\x01", false, std::nullopt},
    };
    for (const auto& [v, slash, want] : sizes) EXPECT_EQ(parse_size_header(v, slash), want) << v;
}
