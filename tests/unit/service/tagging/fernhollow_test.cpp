// The fernhollow benchmark end to end over a data folder prepared here: the tiny CLIP models,
// a library whose photo's vector is the label vector of 黑白 computed through the same encoder
// (the tiny encoder tells labels apart only by the colour characters of their prompts).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "ml/engine/clip_engine.hpp"
#include "platform/file_io.hpp"
#include "records/json_reader.hpp"
#include "service/tagging/tag_scoring.hpp"

namespace {

namespace fs = std::filesystem;

// An exit of -1 means that no normal exit status was obtained, so it can't be confused with the
// benchmark's own 0 or 1.
struct Run {
    int exit = -1;
    std::string err;
};

// Runs the real executable as a child process through the shell. XDG_DATA_HOME points it at the
// prepared folder, which keeps the user's own library out of the test.
Run run_fernhollow(const fs::path& xdg, const std::string& args) {
    // std::system returns a status only, so the messages are sent to a file and read back after
    // the child has ended. Each run overwrites the file of the one before.
    const fs::path err = xdg / "stderr.txt";
    // The args are inserted unquoted so that the shell splits them into words. Callers have to
    // quote the paths inside them themselves.
    const std::string cmd = "XDG_DATA_HOME='" + xdg.string() + "' QUILLMERE_CLIP_WORKER=0 '" QM_FERNHOLLOW_EXE "' " +
                            args + " 2>'" + err.string() + "' >/dev/null";
    const int status = std::system(cmd.c_str());
    Run r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = qm::platform::read_file(err).value_or("");
    return r;
}

// data/quillmere with the models linked in and a library of the given photos.
void prepare_library(const fs::path& xdg, const std::vector<std::pair<std::string, std::vector<float>>>& photos) {
    const fs::path data = xdg / "quillmere";
    fs::create_directories(data);
    // The link keeps the models from being copied. The data folder must exist before it is made.
    fs::create_directory_symlink(QM_TINY_CLIP_DIR, data / "models");
    auto db = qm::db::LibraryDatabase::open(data / "photo_db.sqlite");
    // A failed ASSERT leaves only this helper, and the calling test goes on. Such a test then
    // fails again at its own checks.
    ASSERT_TRUE(db) << db.error().message;
    auto store = qm::db::open_vector_store(**db, data);
    ASSERT_TRUE(store) << store.error().message;
    // Both callables refer to locals of this function, so the library object must not outlive it.
    qm::db::PhotoLibrary lib{[&] { return db->get(); }, [&] { return *store; }};
    std::vector<qm::db::PhotoRecord> records;
    for (const auto& [path, v] : photos) {
        qm::db::PhotoRecord r;
        r.file.image_id = "id-" + path;
        r.file.path = path;
        r.has_embedding = true;
        r.embedding = v;
        records.push_back(r);
    }
    // With no photos the database and the vector store are still created, which gives the
    // benchmark a library that opens but has no vectors.
    if (!records.empty()) ASSERT_TRUE(lib.add_photos(records));
}

TEST(Fernhollow, TagsAPhotoWithTheLabelWhoseVectorItHoldsAndWritesResultAndLog) {
    const auto& clip = qm::ml::in_process_clip();
    // The label vectors come from the same tiny models the child process loads, so the photo's
    // vector equals the one the child computes for 黑白 and the score rounds to 1.0.
    ASSERT_TRUE(clip.load(QM_TINY_CLIP_DIR));
    auto labels = qm::service::embed_tag_labels(clip, {});
    ASSERT_EQ(labels.size(), 100u);
    std::vector<float> bw;
    for (const auto& l : labels) {
        if (l.label == "黑白") bw = l.vector;
    }
    qm_test::TempDir xdg("qm-fernhollow");
    // No picture exists at this path; the benchmark works from the stored vector. The backslashes
    // check that the path comes out unchanged as a key and correctly escaped in the JSON.
    prepare_library(xdg.path, {{"C:\\pics\\cat.jpg", bw}});
    const fs::path out = xdg / "result.json";
    auto r = run_fernhollow(xdg.path, "extra --topk 1 --threshold 0.5 --out '" + out.string() + "'");
    ASSERT_EQ(r.exit, 0) << r.err;
    // Each text is searched for on its own, so the order is not checked. Texts followed by paths
    // or elapsed times stop before the part that varies.
    for (const char* line : {"[atag] ORT DLL = ", "[atag] model_dir = ", "[atag] CLIP 就绪: EP=CPU", "[atag] vec.f16: 1 行",
                             "[atag] 图像向量: 1 张", "[atag] 标签向量: 100/100 个，耗时 ", "[atag] OCR 文本证据: 0 张有文本",
                             "[atag] 拍摄时间证据: 0 张有 datetime", "[atag] 打分完成: 1 张有标签，耗时 ", "[atag] 结果已写入: "}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    auto text = qm::platform::read_file(out);
    ASSERT_TRUE(text);
    // Each backslash of the path is doubled once for JSON and once more for the C++ literal.
    EXPECT_EQ(*text, "{\"C:\\\\pics\\\\cat.jpg\":[{\"name\":\"黑白\",\"score\":1.0}]}");
    // The log lies beside the result, under its full name with ".log" added.
    auto log = qm::platform::read_file(out.string() + ".log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->rfind("[atag] ORT DLL = ", 0), 0u);
    EXPECT_EQ(log->find("FATAL"), std::string::npos);

    // top-k 0: every photo with an empty list.
    auto none = run_fernhollow(xdg.path, "--topk 0 --out '" + out.string() + "'");
    ASSERT_EQ(none.exit, 0) << none.err;
    EXPECT_EQ(*qm::platform::read_file(out), "{\"C:\\\\pics\\\\cat.jpg\":[]}");

    // A threshold past the float range reads as infinity, above every score, not as the default.
    auto above = run_fernhollow(xdg.path, "--threshold 1e39 --out '" + out.string() + "'");
    ASSERT_EQ(above.exit, 0) << above.err;
    // At the default of 0.26 this photo would be tagged, as it scores 1.0. No tagged photo
    // therefore shows that the infinite threshold was really used.
    EXPECT_NE(above.err.find("[atag] 打分完成: 0 张有标签"), std::string::npos) << above.err;
    EXPECT_EQ(*qm::platform::read_file(out), "{\"C:\\\\pics\\\\cat.jpg\":[]}");
}

TEST(Fernhollow, AnEmptyVectorStoreEndsWithTheFatalLineAndNoResult) {
    qm_test::TempDir xdg("qm-fernhollow");
    prepare_library(xdg.path, {});
    const fs::path out = xdg / "result.json";
    auto r = run_fernhollow(xdg.path, "--out '" + out.string() + "'");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("[atag] vec.f16: 0 行\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[atag] FATAL: 向量库为空\n"), std::string::npos) << r.err;
    // A result file with an empty object could pass for a successful run, so none may be left
    // behind.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
