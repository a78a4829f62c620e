/*
 * Config files are saved, edited, merged and migrated in a temporary folder, and both the loaded
 * record and the raw text on disk are checked. The two views are needed together: load_config
 * returns the API key in the clear, while config.json must hold it in protected form that depends
 * on config.key beside it. A file that cannot be parsed blocks the writers, so its text stays as
 * it was. load_config, save_config and edit_config are called without a lock, whereas
 * write_config_value is handed one from lock_config.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/config.hpp"
#include "platform/secret_box.hpp"
#include "common/config_temp_dir.hpp"

using qm::AppConfig;
namespace core = qm::core;
namespace json = qm::json;
namespace fs = std::filesystem;

namespace {

// Sets fields of several kinds (list, text, number, flag, nested record), so a round trip that
// drops one of them shows up when whole records are compared.
AppConfig sample_config() {
    AppConfig c;
    c.image_dirs = {"/photos"};
    c.theme = "dark";
    c.photos_per_page = 60;
    c.auto_index_enabled = true;
    c.ai.embedding_provider = "local-ort";
    c.ai.api_key = "sk-secret-4711";
    return c;
}

}  // namespace

TEST(ConfigFile, NoFileGivesTheDefaultRecordAndCreatesNothing) {
    TempDir dir;
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(*c, AppConfig{});
    EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST(ConfigFile, SaveThenLoad) {
    TempDir dir;
    const AppConfig c = sample_config();
    ASSERT_TRUE(core::save_config(c, dir.path));
    auto back = core::load_config(dir.path);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c) << "the key comes back in the clear";

    const std::string text = read_text(dir / "config.json");
    // save_config writes the keys in the record's own order, with image_dirs first. A generic
    // object goes out with sorted keys instead, as the settings store test below shows.
    EXPECT_TRUE(text.starts_with("{\n  \"image_dirs\": [\n    \"/photos\"\n  ],\n  \"excluded_subdirs\": {},"));
    EXPECT_TRUE(text.ends_with("\n  }\n}")) << "no newline after the final brace";
    EXPECT_EQ(text.find("sk-secret-4711"), std::string::npos) << "api_key never stored in the clear";
    EXPECT_NE(text.find(std::string("\"api_key\": \"") + std::string(qm::platform::kSecretBoxPrefix)), std::string::npos);
    // A leftover with .tmp in its name would mean that a save did not finish its replacement step
    // or did not tidy up after it.
    for (const auto& e : fs::directory_iterator(dir.path)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "temp file left: " << e.path();
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config.key").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFile, PlainKeyFromAnOlderFileIsReadAndProtectedAtTheNextWrite) {
    TempDir dir;
    // The file names just one known field, so the embedding provider checked below comes from the
    // defaults, and zzz stands for a key the record does not know.
    write_text(dir / "config.json", R"({"ai":{"api_key":"sk-plain"},"zzz":[1]})");
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->ai.api_key, "sk-plain");
    EXPECT_EQ(c->ai.embedding_provider, "local-ort");
    ASSERT_TRUE(core::save_config(*c, dir.path));
    const std::string text = read_text(dir / "config.json");
    EXPECT_EQ(text.find("sk-plain"), std::string::npos);
    EXPECT_NE(text.find("zzz"), std::string::npos) << "unknown keys survive the next save";
    EXPECT_EQ(core::load_config(dir.path)->ai.api_key, "sk-plain");
}

TEST(ConfigFile, LostKeyFileLeavesTheKeyUnsetAndKeepsTheRest) {
    TempDir dir;
    ASSERT_TRUE(core::save_config(sample_config(), dir.path));
    // Without config.key the stored API key cannot be opened. Loading still succeeds and leaves
    // that one field unset, so the user keeps the other settings.
    fs::remove(dir / "config.key");
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE(c->ai.api_key);
    EXPECT_EQ(c->theme, "dark");
}

TEST(ConfigFile, UnreadableFileIsReportedAndNeverReplaced) {
    struct Case { std::string text; const char* error_part; const char* why; };
    // error_part is searched for inside the message, so wording around it may change, but these
    // fragments, with their line and column numbers, may not.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", "empty file"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", "byte-order mark"},
        {R"({"theme":"a","theme":"b"})", "duplicate field `theme`", "repeated key"},
        {R"({"photos_per_page":-1})", "invalid value: integer `-1`, expected u32", "negative page size"},
        {"{\"theme\":\"\xff\"}", "stream did not contain valid UTF-8", "not UTF-8"},
        {"{\"theme\":\"dark\"", "EOF while parsing an object", "cut short"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "config.json", c.text);
        auto loaded = core::load_config(dir.path);
        ASSERT_FALSE(loaded) << c.why;
        EXPECT_NE(loaded.error().message.find(c.error_part), std::string::npos) << c.why << ": " << loaded.error().message;

        // Three ways of writing are tried in turn: a whole record, an edit and a generic object.
        // Each must refuse, because writing over a file that could not be read would destroy
        // settings that might still be repaired by hand.
        EXPECT_FALSE(core::save_config(AppConfig{}, dir.path)) << c.why;
        // The comma expression makes the change and then returns true, which tells edit_config
        // that there is something to write.
        auto edited = core::edit_config([](AppConfig& a) { return a.theme = "x", true; }, dir.path);
        EXPECT_FALSE(edited) << c.why;
        {
            auto held = core::lock_config();
            EXPECT_FALSE(core::write_config_value(json::Value::object(), held, dir.path)) << c.why;
        }
        EXPECT_EQ(read_text(dir / "config.json"), c.text) << c.why << ": the file is kept as it was";
    }
}

TEST(ConfigFile, EditChangesOneFieldAndSkipsNeedlessWrites) {
    TempDir dir;
    ASSERT_TRUE(core::save_config(sample_config(), dir.path));
    // The inode is compared because the text could not tell the cases apart: a needless save that
    // put a new file with the same settings in place would still change the inode.
    const ino_t before = inode_of(dir / "config.json");
    auto unchanged = core::edit_config([](AppConfig&) { return false; }, dir.path);
    // The result has two layers: the outer one says whether the edit worked, the inner bool
    // whether something was changed. An edit that declines is therefore a success holding false.
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(*unchanged);
    EXPECT_EQ(inode_of(dir / "config.json"), before);

    auto changed = core::edit_config([](AppConfig& c) { return c.language = "zh-CN", true; }, dir.path);
    ASSERT_TRUE(changed && *changed);
    auto c = core::load_config(dir.path);
    EXPECT_EQ(c->language, "zh-CN");
    EXPECT_EQ(c->theme, "dark");
    EXPECT_EQ(c->ai.api_key, "sk-secret-4711");
}

TEST(ConfigFile, SavesKeepKeysThisBuildDoesNotKnow) {
    TempDir dir;
    ASSERT_TRUE(core::save_config(sample_config(), dir.path));
    auto file = json::parse_value(read_text(dir / "config.json"));
    ASSERT_TRUE(file);
    (*file)["future_setting"] = json::Value::object();
    (*file)["future_setting"]["level"] = 3;
    (*file)["user_note"] = "mine";
    {
        // The braces around the stream matter: its destructor flushes and closes the file before
        // edit_config reads it.
        std::ofstream out(dir / "config.json", std::ios::trunc);
        out << json::dump_pretty(*file);
    }
    // The callback sees the typed record, which has no field for future_setting or user_note, so
    // both have to be carried over from the file on disk.
    auto changed = core::edit_config([](AppConfig& c) { return c.language = "en-US", true; }, dir.path);
    ASSERT_TRUE(changed && *changed);
    auto after = json::parse_value(read_text(dir / "config.json"));
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["future_setting"]["level"], 3);
    EXPECT_EQ((*after)["user_note"], "mine");
    EXPECT_EQ((*after)["language"], "en-US");
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ai.api_key, "sk-secret-4711") << "the key still opens after the merge";
    EXPECT_NE(read_text(dir / "config.json").find("\"api_key\""), std::string::npos);
    EXPECT_EQ(read_text(dir / "config.json").find("sk-secret-4711"), std::string::npos) << "never in the clear";
}

TEST(ConfigFile, ConcurrentEditsLoseNothing) {
    TempDir dir;
    ASSERT_TRUE(core::save_config(AppConfig{}, dir.path));
    constexpr int kThreads = 4, kEdits = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Reading, adding one and writing must form one step. If two threads could both read
            // 7, both would write 8 and an edit would be lost; with 4 threads and 20 edits the
            // count must end at exactly 80.
            for (int i = 0; i < kEdits; ++i) {
                (void)core::edit_config([](AppConfig& c) { return ++c.photos_per_page, true; }, dir.path);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->photos_per_page, static_cast<std::uint32_t>(kThreads * kEdits));
}

TEST(ConfigFile, WholeObjectWriteOfTheSettingsStore) {
    TempDir dir;
    // The record becomes the generic object that would go into the file, with the API key already
    // protected, so it can be passed on without exposing the key.
    auto value = core::app_config_file_value(sample_config(), dir.path);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_TRUE(qm::platform::is_protected_secret((*value)["ai"]["api_key"].get<std::string>()));
    (*value)["theme"] = "light";
    (*value)["ui_extra"] = true;
    {
        auto held = core::lock_config();
        ASSERT_TRUE(core::write_config_value(*value, held, dir.path));
    }
    const std::string text = read_text(dir / "config.json");
    EXPECT_TRUE(text.starts_with("{\n  \"ai\": {")) << "the generic object is written with sorted keys";
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->theme, "light");
    EXPECT_EQ(c->ai.api_key, "sk-secret-4711");
    // The same object is read without going through the file; the folder is still passed, as the
    // key has to be opened.
    auto from_value = core::app_config_from_file_value(*value, dir.path);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->ai.api_key, "sk-secret-4711");

    // Here the key arrives as typed by the user, so write_config_value itself has to protect it
    // before it reaches the disk.
    json::Value plain = json::Value::object({{"ai", {{"api_key", "sk-typed-in"}}}});
    {
        auto held = core::lock_config();
        ASSERT_TRUE(core::write_config_value(plain, held, dir.path));
        EXPECT_EQ(read_text(dir / "config.json").find("sk-typed-in"), std::string::npos) << "plain key protected";
        // A number as theme does not fit the record. The load after this block still finds
        // sk-typed-in, so the refused write left the earlier file in force.
        EXPECT_FALSE(core::write_config_value(json::Value::object({{"theme", 5}}), held, dir.path))
            << "an object the loader could not read is refused";
    }
    EXPECT_EQ(core::load_config(dir.path)->ai.api_key, "sk-typed-in");

    // The same record given by position instead of by name: the first entries are the image
    // folders and excluded subfolders, the last is the nested ai record with its key in third
    // place. Protection that looked for the name api_key alone would miss it.
    const json::Value positional = json::Value::array({json::Value::array(), json::Value::object(), "", "", 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, json::Value::array(), false, nullptr, true, false, 5, 20,
                                     json::Value::array({"local-ort", nullptr, "sk-in-array"})});
    {
        auto held = core::lock_config();
        ASSERT_TRUE(core::write_config_value(positional, held, dir.path));
    }
    EXPECT_EQ(read_text(dir / "config.json").find("sk-in-array"), std::string::npos) << "array form protected too";
    EXPECT_EQ(core::load_config(dir.path)->ai.api_key, "sk-in-array");
}

TEST(ConfigMigration, FoldsTheLegacyFileIn) {
    TempDir dir;
    ASSERT_TRUE(core::save_config(sample_config(), dir.path));
    // One known key and one unknown key: theme must override the dark of the saved record, and
    // unknown must not stop the migration.
    write_text(dir / "bridge" / "settings.json", R"({"theme":"light","unknown":1})");
    core::migrate_legacy_settings(dir.path);
    EXPECT_FALSE(fs::exists(dir / "bridge" / "settings.json"));
    auto c = core::load_config(dir.path);
    ASSERT_TRUE(c);
    AppConfig want = sample_config();
    want.theme = "light";
    EXPECT_EQ(*c, want) << "every other setting kept, the key too";
}

TEST(ConfigMigration, BadLegacyFilesAreDroppedAndTheSettingsKept) {
    struct Case { const char* legacy; bool removed; const char* why; };
    const Case cases[] = {
        {"not json", true, "not JSON"},
        {"[1,2]", true, "an array"},
        {R"({"photos_per_page":"many"})", true, "a value of the wrong type"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(core::save_config(sample_config(), dir.path));
        // The raw text is kept, not the loaded record, so that even a rewrite with equal settings
        // but different bytes would be noticed.
        const std::string before = read_text(dir / "config.json");
        write_text(dir / "bridge" / "settings.json", c.legacy);
        core::migrate_legacy_settings(dir.path);
        EXPECT_EQ(fs::exists(dir / "bridge" / "settings.json"), !c.removed) << c.why;
        EXPECT_EQ(read_text(dir / "config.json"), before) << c.why;
    }
    // With neither file present the migration has nothing to fold in and must not create a
    // config.json of its own.
    TempDir none;
    core::migrate_legacy_settings(none.path);
    EXPECT_FALSE(fs::exists(none / "config.json"));
}

TEST(ConfigMigration, LegacyFileStaysWhenConfigCannotBeWritten) {
    TempDir dir;
    // The cut-off object makes config.json unreadable, so the merged settings cannot be saved. The
    // legacy file may go only once they are stored, or the theme would be lost.
    write_text(dir / "config.json", "{broken");
    write_text(dir / "bridge" / "settings.json", R"({"theme":"light"})");
    core::migrate_legacy_settings(dir.path);
    EXPECT_TRUE(fs::exists(dir / "bridge" / "settings.json")) << "the only copy of those settings";
    EXPECT_EQ(read_text(dir / "config.json"), "{broken");
}
