// The model folder choice and the files copied into the user's model folder, on scratch trees.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "unit/db/file_size_limit.hpp"
#include "service/models/model_files.hpp"

namespace {

namespace fs = std::filesystem;
using qm::service::ModelRoots;

fs::path scratch(const std::string& name) {
    const char* bin = std::getenv("QM_BINARY_DIR");
    fs::path dir = fs::path(bin ? bin : "/tmp") / "test-scratch" / "models" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void put(const fs::path& file, const std::string& content = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string content(const fs::path& file) {
    auto r = qm::platform::read_file(file);
    return r ? *r : std::string("<missing>");
}

TEST(ModelDir, FolderWithTheImageEncoderWinsInFixedOrder) {
    const fs::path root = scratch("model-dir");
    const fs::path env = root / "env", user = root / "user", exe = root / "app" / "bin" / "x";
    const fs::path beside = exe / "resources" / "models", up = root / "app" / "resources" / "models";
    struct Case {
        const char* name;
        bool env_exists, env_clip, user_clip, beside_exists, beside_clip, up_clip;
        fs::path expected;
    } cases[] = {
        {"env with model beats user with model", true, true, true, false, false, false, env},
        {"user with model beats resources", true, false, true, true, true, false, user},
        {"resources beside the executable", true, false, false, true, true, false, beside},
        {"two levels up when nothing beside", false, false, false, false, false, true, up},
        {"beside exists without model: two levels up not considered; env without model", true, false, false, true,
         false, true, env},
        {"nothing anywhere: user folder", false, false, false, false, false, false, user},
        {"only the text encoder does not count", false, false, false, false, false, false, user},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        if (c.env_exists) fs::create_directories(env);
        if (c.env_clip) put(env / "image_encoder_dml.onnx");
        if (c.user_clip) put(user / "image_encoder_dml.onnx");
        put(user / "text_encoder.onnx");
        if (c.beside_exists) fs::create_directories(beside);
        if (c.beside_clip) put(beside / "image_encoder_dml.onnx");
        if (c.up_clip) put(up / "image_encoder_dml.onnx");
        fs::create_directories(exe);
        const ModelRoots roots{user, env, exe};
        EXPECT_EQ(qm::service::get_model_dir(roots), c.expected) << c.name;
    }
    // No environment folder at all, no model anywhere.
    EXPECT_EQ(qm::service::get_model_dir(ModelRoots{user, std::nullopt, std::nullopt}), user);
}

TEST(ClipVocab, CopiedFromResourcesOrTheUserFolderUnlessPresent) {
    const fs::path root = scratch("vocab");
    const fs::path user = root / "user", exe = root / "bin", res = exe / "resources" / "models";
    const fs::path other = root / "other";

    // Resources: vocab_full.txt below the hub layout arrives as vocab.txt.
    put(res / "AI-ModelScope" / "chinese-clip-vit-base-patch16" / "vocab_full.txt", "from-res");
    qm::service::ensure_clip_vocab(other, ModelRoots{user, std::nullopt, exe});
    EXPECT_EQ(content(other / "vocab.txt"), "from-res");
    EXPECT_FALSE(fs::exists(other / "vocab.txt.part"));

    // A folder holding vocab_full.txt only is left alone.
    fs::remove_all(other);
    put(other / "vocab_full.txt", "own");
    qm::service::ensure_clip_vocab(other, ModelRoots{user, std::nullopt, exe});
    EXPECT_FALSE(fs::exists(other / "vocab.txt"));

    // No resources: the user's model folder is the source for another model folder.
    fs::remove_all(root);
    put(user / "vocab.txt", "from-user");
    qm::service::ensure_clip_vocab(other, ModelRoots{user, std::nullopt, std::nullopt});
    EXPECT_EQ(content(other / "vocab.txt"), "from-user");

    // Nowhere: nothing is created, nothing fails.
    fs::remove_all(root);
    qm::service::ensure_clip_vocab(other, ModelRoots{user, std::nullopt, std::nullopt});
    EXPECT_FALSE(fs::exists(other));
}

TEST(InitMlService, CopiesOnlyTheMissingFilesIntoTheUserFolder) {
    const fs::path root = scratch("init");
    const fs::path user = root / "data" / "models", exe = root / "bin", res = exe / "resources" / "models";
    for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt", "vocab.txt"})
        put(res / f, std::string("res:") + f);

    // Missing user folder: created, all four files arrive.
    qm::service::init_ml_service(ModelRoots{user, std::nullopt, exe});
    for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt", "vocab.txt"})
        EXPECT_EQ(content(user / f), std::string("res:") + f) << f;

    // An existing file is never replaced, even when it differs.
    fs::remove_all(user);
    put(user / "ch_PP-OCRv4_det_infer.onnx", "mine");
    qm::service::init_ml_service(ModelRoots{user, std::nullopt, exe});
    EXPECT_EQ(content(user / "ch_PP-OCRv4_det_infer.onnx"), "mine");
    EXPECT_EQ(content(user / "ppocr_keys_v1.txt"), "res:ppocr_keys_v1.txt");

    // A copy cut short (the source's first bytes, fewer of them) is replaced; a shorter file of
    // other content is the user's and stays.
    put(user / "ch_PP-OCRv4_rec_infer.onnx", "res:ch_PP");
    put(user / "ppocr_keys_v1.txt", "res:ppocr_keys_v1.txt");
    put(user / "vocab.txt", "res:voc");
    put(user / "ch_PP-OCRv4_det_infer.onnx", "mine");
    qm::service::init_ml_service(ModelRoots{user, std::nullopt, exe});
    EXPECT_EQ(content(user / "ch_PP-OCRv4_rec_infer.onnx"), "res:ch_PP-OCRv4_rec_infer.onnx");
    EXPECT_EQ(content(user / "vocab.txt"), "res:vocab.txt");
    EXPECT_EQ(content(user / "ch_PP-OCRv4_det_infer.onnx"), "mine");
    EXPECT_FALSE(fs::exists(user / "vocab.txt.part"));

    // No resources at all: start-up goes on, nothing is created.
    fs::remove_all(root);
    qm::service::init_ml_service(ModelRoots{user, std::nullopt, exe});
    EXPECT_FALSE(fs::exists(user));
}

// A copy that the disk cannot hold says the system's text (the library's own copy said
// "Success"), leaves no part behind, and the next call copies the files once there is room.
TEST(EnsureOcrModels, AFullDiskIsSaidAndTheNextRunCopiesAgain) {
    const fs::path root = scratch("full");
    const fs::path user = root / "data" / "models", exe = root / "bin", res = exe / "resources" / "models";
    for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"})
        put(res / f, std::string(300'000, 'm'));
    const ModelRoots roots{user, std::nullopt, exe};
    {
        FileSizeLimit full(100'000);
        ASSERT_TRUE(full.active());
        auto copied = qm::service::ensure_ocr_models(roots);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().code, qm::ErrorCode::io);
        EXPECT_NE(copied.error().message.find("too large"), std::string::npos) << copied.error().message;
        EXPECT_EQ(copied.error().message.find("Success"), std::string::npos) << copied.error().message;
    }
    for (const auto& e : fs::directory_iterator(user)) ADD_FAILURE() << "left behind: " << e.path();
    ASSERT_TRUE(qm::service::ensure_ocr_models(roots));
    EXPECT_EQ(fs::file_size(user / "ch_PP-OCRv4_rec_infer.onnx"), 300'000u);
}

}  // namespace
