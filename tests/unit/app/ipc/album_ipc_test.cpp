/*
 * Drives the album and backup commands through a dispatcher and compares each answer or error as
 * one string. Every test registers the commands on a dispatcher of its own, while the asset scope
 * is reached through one shared accessor, so a path allowed in one place stays allowed for the
 * calls after it. Fresh temp folders keep the tests' paths apart. A path is allowed by hand where
 * a dialog would have returned it.
 */
#include "app/ipc/album_ipc.hpp"

#include <gtest/gtest.h>

#include "app/ipc/backup_ipc.hpp"
#include "service/library/scope/asset_scope.hpp"
#include "common/temp_dir.hpp"
#include "common/thread_executors.hpp"
#include "platform/file_io.hpp"

namespace app = qm::app;
namespace fs = std::filesystem;
using qm::app::Dispatcher;

namespace {

// Folds both outcomes into one string, so one table can mix successes and failures. A success is
// JSON text: no value reads "null", and a string keeps its quotes.
std::string album_answer(Dispatcher& d, const char* command, const nlohmann::json& args) {
    auto r = d.call(command, args);
    return r ? r->str() : "error: " + r.error().message;
}

}  // namespace

// Paths no dialog returned, or with the wrong extension, are refused before any file is touched.
TEST(AlbumIpc, FileCommandsTakeOnlyDialogPathsWithTheirExtension) {
    Dispatcher d(nullptr, qm_test::thread_executors());
    app::register_album_commands(d);
    app::register_backup_commands(d);
    qm_test::TempDir dir("qm-album-ipc");
    // The folder is made canonical before the name is joined, because fs::canonical throws on a
    // file that does not exist yet.
    const fs::path chosen = fs::canonical(dir.path) / "backup.json";
    const fs::path other = fs::canonical(dir.path) / "other.json";
    const std::string content = "{\"version\":1,\"标签\":[1,2]}";
    const std::string outside = "error: 路径不在允许的范围内: ";

    EXPECT_EQ(album_answer(d, "write_backup_to_file", {{"path", chosen.string()}, {"content", content}}), outside + chosen.string());
    EXPECT_FALSE(fs::exists(chosen));
    qm::service::asset_scope().allow_dialog_path(chosen);  // what the save dialog's answer does
    EXPECT_EQ(album_answer(d, "write_backup_to_file", {{"path", chosen.string()}, {"content", content}}), "null");
    EXPECT_EQ(*qm::platform::read_file(chosen), content) << "byte-identical";
    EXPECT_EQ(album_answer(d, "write_backup_to_file", {{"path", other.string()}, {"content", content}}), outside + other.string())
        << "a sibling of a dialog file is not the dialog's";

    // The scope allows this .txt path, so the import's refusal below can come only from the
    // extension.
    const fs::path zip = fs::canonical(dir.path) / "album.txt";
    qm::service::asset_scope().allow_dialog_path(zip);
    struct Case { const char* command; nlohmann::json args; std::string want; };
    // The order matters: save_album_export writes "x" to the .txt path, and the load_album_import
    // after it reads that back.
    const Case cases[] = {
        {"import_album_zip", {{"path", zip.string()}}, "error: 文件类型不符（应为 .zip）: " + zip.string()},
        {"export_album_zip", {{"path", "rel.zip"}, {"albumName", "a"}, {"photoPaths", {"/etc/hostname"}}},
         outside + "rel.zip"},
        {"load_album_import", {{"path", "/etc/passwd.json"}}, outside + "/etc/passwd.json"},
        {"save_album_export", {{"path", zip.string()}, {"data", "x"}}, "null"},
        {"load_album_import", {{"path", zip.string()}}, "\"x\""},
        {"write_backup_to_dir", {{"dir", "relative"}, {"content", "x"}}, outside + "relative"},
        {"create_smart_album", {{"name", "n"}, {"ruleJson", "[1"}},
         "error: 规则 JSON 无效: "},
    };
    // Only the first want.size() bytes are compared, so a case may stop before a variable tail,
    // such as the detail after the rule error.
    for (const auto& c : cases)
        EXPECT_EQ(album_answer(d, c.command, c.args).substr(0, c.want.size()), c.want) << c.command << " " << c.args.dump();
}

TEST(AlbumIpc, ExportReadsOnlyPhotosInsideTheScope) {
    Dispatcher d(nullptr, qm_test::thread_executors());
    app::register_album_commands(d);
    qm_test::TempDir dir("qm-album-ipc");
    const fs::path target = fs::canonical(dir.path) / "out.zip";
    qm::service::asset_scope().allow_dialog_path(target);
    const std::string got = album_answer(d, "export_album_zip",
                                   {{"path", target.string()}, {"albumName", "a"}, {"photoPaths", {"/etc/hostname"}}});
    EXPECT_EQ(got, "error: 路径不在允许的范围内: /etc/hostname");
    EXPECT_FALSE(fs::exists(target));
    const fs::path photo = fs::canonical(dir.path) / "lib" / "p.jpg";
    fs::create_directories(photo.parent_path());
    // The bytes are no picture, yet the export below counts the file as written, so it does not
    // depend on decoding.
    ASSERT_TRUE(qm::platform::write_file_atomic(photo, std::string(51'200, 'p')));
    qm::service::asset_scope().allow_dialog_path(photo.parent_path());  // a chosen folder, as a library root would be
    // /gone.jpg lies outside the chosen folder too, but is counted as skipped and does not fail
    // the export: 2 requested, 1 written, 1 skipped.
    EXPECT_EQ(album_answer(d, "export_album_zip",
                     {{"path", target.string()}, {"albumName", "a"}, {"photoPaths", {photo.string(), "/gone.jpg"}}}),
              R"({"written":1,"skipped":1,"requested":2})");
}
