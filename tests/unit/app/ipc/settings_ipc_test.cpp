// The settings, AI-configuration and close-behaviour commands through the dispatcher.
#include "common/settings_fixture.hpp"

#include "platform/secret_box.hpp"
#include "records/json_reader.hpp"

using qm_test::SettingsIpc;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(SettingsIpc, GettersWithoutFilesAnswerTheDefaults) {
    struct Case { const char* command; const char* want; };
    const Case cases[] = {
        {"sync_get_settings", R"({"image_dirs":[],"language":"","photos_per_page":0,"theme":""})"},
        {"sync_get_ai_config", R"({"api_key":null,"chat_provider":null,"embedding_provider":""})"},
        {"sync_get_behavior", R"({"close_action_prompted":false,"minimize_on_close":true,"show_tray_icon":true})"},
        {"get_ml_config",
         R"({"image_dirs":[],"compute_backend":"auto",)"
         R"("model_download_url":"","model_download_url_txt":""})"},
        {"get_embed_batch", "error: Command get_embed_batch not found"},  // the core's, not registered here
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.command), c.want) << c.command;
    EXPECT_EQ(config_text(), "<none>") << "reading creates no file";
    EXPECT_EQ(answer("sync_set_settings"),
              "error: invalid args `data` for command `sync_set_settings`: command sync_set_settings missing required key data");
}

TEST_F(SettingsIpc, SetSettingsMergesWholeKeysSortedAndAnnounces) {
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"theme", "dark"}, {"image_dirs", {"/p/A", "/p/b/"}}}}}), "null");
    // The positions of the quoted names in the raw text are compared, because parsing would sort
    // the keys anyway and hide the order in the file.
    const std::string first = config_text();
    EXPECT_LT(first.find("\"ai\""), first.find("\"auto_index_batch_size\"")) << "keys in ascending order";
    EXPECT_LT(first.find("\"failed_eps\""), first.find("\"image_dirs\""));
    EXPECT_EQ(answer("sync_get_settings"), R"({"image_dirs":["/p/A","/p/b/"],"language":"","photos_per_page":0,"theme":"dark"})")
        << "folder paths are stored exactly as sent";

    // A key the settings record does not know passes through and survives later calls.
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"ui_privacy", {{"analytics", false}}}}}}), "null");
    // Neither theme nor ui_privacy is in this call. The merge works key by key on the top level:
    // keys left out keep their stored value, and image_dirs goes from two folders to the one sent.
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"image_dirs", {"/q"}}, {"language", "en"}}}}), "null");
    auto file = qm::json::parse_value(config_text());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["ui_privacy"], (json{{"analytics", false}}));
    EXPECT_EQ((*file)["image_dirs"], json({"/q"})) << "a list is replaced whole";
    EXPECT_EQ((*file)["theme"], "dark");
    EXPECT_EQ((*file)["auto_index_delay_secs"], 5) << "the record's keys are all written";

    // Three accepted saves give three events. The last must equal the file on disk, so it has to
    // be made from the merged result and not from the two keys sent.
    const auto sent = events.of("bridge:sync-changed:settings");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(json::parse(sent.back()), *file) << "the event carries the whole saved object";
}

TEST_F(SettingsIpc, RefusedSettingsLeaveTheFileAsItWas) {
    // This accepted save gives a file to compare with and accounts for the single event counted
    // after the cases.
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"theme", "dark"}}}}), "null");
    const std::string before = config_text();
    struct Case { json data; const char* error_start; const char* why; };
    // The index in image_dirs[1] counts from zero and points at the relative folder, the good one
    // before it being passed over. The string with a NUL is built with its length, 9, since
    // without it the text would end at /p/A and be an acceptable path.
    const Case cases[] = {
        {{{"theme", 5}}, "error: 设置无效，未写入 config.json: invalid type: integer `5`", "a known key of the wrong type"},
        {{{"photos_per_page", -1}}, "error: 设置无效，未写入 config.json: invalid value", "a negative page size"},
        {{{"ai", {{"api_key", 7}}}}, "error: 设置无效，未写入 config.json: ", "a nested known key"},
        {json::array({1, 2}), "error: 设置数据必须是 JSON 对象", "not an object"},
        {{{"image_dirs", {"/p/A", "Pictures"}}}, "error: 参数 image_dirs[1] ", "a relative source folder"},
        {{{"image_dirs", {""}}}, "error: 参数 image_dirs[0] ", "an empty source folder"},
        {{{"image_dirs", {std::string("/p/A\0/etc", 9)}}}, "error: 参数 image_dirs[0] ", "a NUL in a source folder"},
        {{{"image_dirs", {"/p/../etc"}}}, "error: 参数 image_dirs[0] ", "a .. step"},
        {{{"notes", std::string(100 * 1024, 'x')}}, "error: 参数 notes 过大", "an unknown key of 100 KB"},
        {{{std::string(65, 'k'), 1}}, "error: 设置项名称过长", "an unknown key with a long name"},
    };
    for (const auto& c : cases) {
        const std::string got = answer("sync_set_settings", {{"data", c.data}});
        EXPECT_TRUE(got.starts_with(c.error_start)) << c.why << ": " << got;
        EXPECT_EQ(config_text(), before) << c.why;
    }
    EXPECT_EQ(events.of("bridge:sync-changed:settings").size(), 1u) << "a refused save sends nothing";

    json many = json::object();
    // These are 65 keys, each short and with a small value, so their number is the reason for the
    // refusal.
    for (int i = 0; i < 65; ++i) many["k" + std::to_string(i)] = i;
    EXPECT_TRUE(answer("sync_set_settings", {{"data", many}}).starts_with("error: 设置项过多")) << "unknown keys without end";
    EXPECT_EQ(config_text(), before);
    // The page's own settings and a stored folder the call keeps pass as they are.
    write_config(R"({"image_dirs":["legacy/relative"]})");
    // legacy/relative would be refused as a new folder, like Pictures above; it passes because the
    // file already holds it. The folder added beside it is absolute and passes on its own.
    EXPECT_EQ(answer("sync_set_settings", {{"data", {{"image_dirs", {"legacy/relative", "/p/New"}},
                                                      {"photosPerPage", 24}, {"performanceMode", "high"}}}}),
              "null");
}

TEST_F(SettingsIpc, AnUndecodableConfigIsNeverReplaced) {
    struct Case { const char* file; const char* why; };
    for (const auto& c : {Case{"{\"theme\": 5}", "a known key of the wrong type"}, Case{"{broken", "not JSON"},
                          Case{"[1]", "not an object"}}) {
        write_config(c.file);
        EXPECT_EQ(answer("sync_get_settings"), R"({"image_dirs":[],"language":"","photos_per_page":0,"theme":""})")
            << c.why << ": the getter answers the defaults";
        // Five commands that would write config.json. When the file cannot be decoded they must
        // stop with an error, because saving a record built from defaults would wipe out whatever
        // the file still holds.
        for (const auto& [command, args] : std::vector<std::pair<const char*, json>>{
                 {"sync_set_settings", {{"data", {{"theme", "x"}}}}},
                 {"sync_set_ai_config", {{"data", {{"api_key", "k"}}}}},
                 {"set_ml_config", {{"computeBackend", "cpu"}, {"modelDownloadUrl", ""}}},
                 {"set_embed_batch", {{"value", 8}}},
                 {"reset_ep_cache", json::object()}}) {
            const std::string got = answer(command, args);
            EXPECT_TRUE(got.starts_with("error: ")) << c.why << ", " << command << ": " << got;
            EXPECT_EQ(config_text(), c.file) << c.why << ", " << command;
        }
    }
}

TEST_F(SettingsIpc, ApiKeyIsProtectedAtRestAndInTheSettingsEvent) {
    ASSERT_EQ(answer("sync_set_ai_config", {{"data", {{"api_key", "sk-secret-1"}}}}), "null");
    // The key is looked for in the raw file: the clear text must be absent, and the prefix that
    // marks a protected value present. The getter takes the protection off again.
    EXPECT_EQ(config_text().find("sk-secret-1"), std::string::npos);
    EXPECT_NE(config_text().find(qm::platform::kSecretBoxPrefix), std::string::npos);
    EXPECT_EQ(answer("sync_get_ai_config"), R"({"api_key":"sk-secret-1","chat_provider":null,"embedding_provider":""})")
        << "only api_key given: the whole entry is replaced";

    // An unrelated change is enough here, because the settings event carries the whole saved
    // object, the ai entry included; the key inside it must be in its protected form.
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"theme", "light"}}}}), "null");
    const auto sent = events.of("bridge:sync-changed:settings");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("sk-secret-1"), std::string::npos) << sent[0];
    // The UI saves back what the event gave it: the protected form keeps the real key.
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"ai", json::parse(sent[0])["ai"]}}}}), "null");
    // If the save had protected the already protected text once more, the getter would answer that
    // text here instead of the key.
    EXPECT_EQ(json::parse(answer("sync_get_ai_config"))["api_key"], "sk-secret-1");

    ASSERT_EQ(answer("sync_set_ai_config", {{"data", "not an AiConfig"}}), "null") << "ignored silently";
    // A wrong type inside an object is treated like data that is no object at all: the answer is
    // null and the stored entry stays.
    ASSERT_EQ(answer("sync_set_ai_config", {{"data", {{"chat_provider", 3}}}}), "null");
    EXPECT_EQ(json::parse(answer("sync_get_ai_config"))["api_key"], "sk-secret-1") << "the ai entry is left as it was";
    // This data reads, so the entry is replaced as a whole: api_key was not sent, and the stored
    // key becomes null. A caller that changes one field must send the others along.
    ASSERT_EQ(answer("sync_set_ai_config", {{"data", {{"embedding_provider", "local-ort"}, {"chat_provider", "x"}}}}),
              "null");
    EXPECT_EQ(answer("sync_get_ai_config"), R"({"api_key":null,"chat_provider":"x","embedding_provider":"local-ort"})");
}

TEST_F(SettingsIpc, CloseBehaviourFollowsTheGivenFlags) {
    struct Case { json data; const char* want; bool tray; const char* why; };
    // Sending minimize_on_close sets close_action_prompted to true unless the call gives that flag
    // itself: the first case ends with true, the second, which sends false, stays at false. tray
    // is the state the host must have been given after the save.
    const Case cases[] = {
        {{{"minimize_on_close", false}}, R"({"close_action_prompted":true,"minimize_on_close":false,"show_tray_icon":true})",
         true, "choosing a close action answers the prompt"},
        {{{"minimize_on_close", false}, {"close_action_prompted", false}},
         R"({"close_action_prompted":false,"minimize_on_close":false,"show_tray_icon":true})", true,
         "an explicit prompted flag wins"},
        {{{"show_tray_icon", "no"}}, R"({"close_action_prompted":false,"minimize_on_close":true,"show_tray_icon":true})",
         true, "a text flag changes nothing, the tray still follows the record"},
        {{{"show_tray_icon", false}}, R"({"close_action_prompted":false,"minimize_on_close":true,"show_tray_icon":false})",
         false, "the tray hides at once"},
        {json::array(), R"({"close_action_prompted":false,"minimize_on_close":true,"show_tray_icon":true})", true,
         "not an object: defaults saved"},
    };
    std::error_code ec;
    for (const auto& c : cases) {
        // Removing the stored file starts each case from the defaults, so that the flags of one
        // case cannot leak into the next. The form with an error code keeps a failed removal from
        // throwing.
        fs::remove(qm::bridge::behavior_store().path(), ec);
        host.tray.reset();
        ASSERT_EQ(answer("sync_set_behavior", {{"data", c.data}}), "null") << c.why;
        EXPECT_EQ(answer("sync_get_behavior"), c.want) << c.why;
        EXPECT_EQ(host.tray, c.tray) << c.why;
        EXPECT_EQ(events.of("bridge:sync-changed:behavior").back(), c.want) << c.why;
    }
    // A save that cannot be stored is answered as a failure and leaves the tray alone.
    fs::remove(qm::bridge::behavior_store().path(), ec);
    // A directory with an entry in it stands where the file should go, so the save cannot put a
    // file in its place.
    fs::create_directories(qm::bridge::behavior_store().path() / "x");
    host.tray.reset();
    const std::string failed = answer("sync_set_behavior", {{"data", {{"show_tray_icon", false}}}});
    EXPECT_TRUE(failed.starts_with("error: Write tmp failed: ")) << failed;
    // The tray value is still empty, so the host is told only after the save has succeeded.
    EXPECT_FALSE(host.tray.has_value());
    fs::remove_all(qm::bridge::behavior_store().path(), ec);
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the getter reads it. An empty object is not the same as no file: the missing flags read as
    // false here, not as the defaults the first test gets without a file.
    std::ofstream(qm::bridge::behavior_store().path()) << "{}";
    EXPECT_EQ(answer("sync_get_behavior"), R"({"close_action_prompted":false,"minimize_on_close":false,"show_tray_icon":false})");
}

// What each change stores is the service's (tests/unit/service/models); here the arguments and
// the answers.
TEST_F(SettingsIpc, MachineLearningSettings) {
    // The order matters: 0 is a readable number refused by the range check, -1 and "8" fail while
    // the argument is read, 256 is the upper end and is accepted, and the null that comes last
    // replaces it, which the check after the loop relies on.
    for (const auto& [value, want] : std::vector<std::pair<json, std::string>>{
             {0, "error: 推理批大小必须在 1 到 256 之间，当前为 0"},
             {-1, "error: invalid args `value` for command `set_embed_batch`: "},
             {"8", "error: invalid args `value` for command `set_embed_batch`: "},
             {256, "null"},
             {nullptr, "null"}}) {
        EXPECT_TRUE(answer("set_embed_batch", {{"value", value}}).starts_with(want)) << value;
    }
    EXPECT_TRUE(json::parse(config_text())["embed_batch"].is_null());

    // The address is required even though the next call may give an empty one; leaving it out is
    // not read as empty.
    EXPECT_EQ(answer("set_ml_config", {{"computeBackend", "cpu"}}),
              "error: invalid args `modelDownloadUrl` for command `set_ml_config`: command set_ml_config missing "
              "required key modelDownloadUrl");
    ASSERT_EQ(answer("set_ml_config", {{"computeBackend", "cpu"}, {"modelDownloadUrl", ""}}), "null");
    EXPECT_EQ(answer("get_ml_config"),
              R"({"image_dirs":[],"compute_backend":"cpu","model_download_url":"","model_download_url_txt":""})");
    EXPECT_EQ(answer("reset_ep_cache"), "null");

    // Only the backends and addresses the engine and the download take are stored.
    ASSERT_EQ(answer("set_ml_config", {{"computeBackend", "auto"}, {"modelDownloadUrl", "https://models.example/i.onnx"}}),
              "null");
    const std::string before = config_text();
    struct Case { const char* backend; const char* url; const char* named; };
    // Each case has one bad argument, and the error must name it. An empty backend is refused,
    // while the empty address beside it is fine.
    const Case refused[] = {
        {"cuda", "", "computeBackend"},
        {"", "", "computeBackend"},
        {"cpu; rm -rf", "", "computeBackend"},
        {"cpu", "file:///etc/passwd", "modelDownloadUrl"},
        {"cpu", "ftp://models.example/i.onnx", "modelDownloadUrl"},
        {"cpu", "http://models.example/i.onnx", "modelDownloadUrl"},
        {"cpu", "not an address", "modelDownloadUrl"},
    };
    for (const auto& c : refused) {
        const std::string got = answer("set_ml_config", {{"computeBackend", c.backend}, {"modelDownloadUrl", c.url}});
        EXPECT_TRUE(got.starts_with(std::string("error: 参数 ") + c.named)) << c.backend << " " << c.url << ": " << got;
        EXPECT_EQ(config_text(), before) << c.backend << " " << c.url << ": nothing stored";
    }
    EXPECT_EQ(answer("set_ml_config", {{"computeBackend", "directml"}, {"modelDownloadUrl", "http://127.0.0.1:8080/i.onnx"}}),
              "null")
        << "a local http address, as a self-hosted mirror";
}

// The page's remembered keys: texts set and forgotten key by key, kept in the bridge folder;
// a change that does not hold stores nothing.
TEST_F(SettingsIpc, PageMemorySetsAndForgetsKeysAndRefusesJunk) {
    EXPECT_EQ(answer("sync_get_page_memory"), R"({"values":{}})");
    EXPECT_FALSE(fs::exists(qm::bridge::page_memory_store().path())) << "reading creates no file";
    // The value is itself a JSON text, but the memory treats it as plain text: it comes back as a
    // string with its quotes escaped, not as an object.
    const std::string app_settings = R"({"language":"en-US","thumbMinPx":180})";
    ASSERT_EQ(answer("sync_set_page_memory", {{"data", {{"onboarding_completed", "true"}, {"app_settings", app_settings}}}}),
              R"({"values":{"app_settings":"{\"language\":\"en-US\",\"thumbMinPx\":180}","onboarding_completed":"true"}})");
    // The setter answers the whole memory after the change. null removes onboarding_completed,
    // analytics_notice_shown is added, and app_settings, which the call does not name, stays.
    ASSERT_EQ(answer("sync_set_page_memory", {{"data", {{"analytics_notice_shown", "1"}, {"onboarding_completed", nullptr}}}}),
              R"({"values":{"analytics_notice_shown":"1","app_settings":"{\"language\":\"en-US\",\"thumbMinPx\":180}"}})");
    const std::string kept = answer("sync_get_page_memory");
    EXPECT_EQ(kept, R"({"values":{"analytics_notice_shown":"1","app_settings":"{\"language\":\"en-US\",\"thumbMinPx\":180}"}})");
    EXPECT_EQ(qm::bridge::page_memory_store().path(), data / "bridge" / "page-memory.json");
    EXPECT_TRUE(events.of("bridge:sync-changed:page-memory").empty()) << "no page listens to it";

    struct Case { json data; const char* error_start; const char* why; };
    std::map<std::string, std::string> many;
    // k0 to k62 are 63 keys. With the 2 already kept they make 65, one over the limit of 64;
    // erasing k0 further down leaves 62 and brings the sum to exactly 64.
    for (int i = 0; i < 63; ++i) many["k" + std::to_string(i)] = "v";
    // The text of 64 * 1024 + 1 bytes is 65537 long, one over the limit its error names. The error
    // for a value of the wrong type ends with the key it belongs to.
    const Case cases[] = {
        {json::array({"a"}), "error: 页面记忆必须是 JSON 对象", "not an object"},
        {"text", "error: 页面记忆必须是 JSON 对象", "a text"},
        {{{"", "x"}}, "error: 页面记忆的键只能由", "an empty key"},
        {{{"a b", "x"}}, "error: 页面记忆的键只能由", "a blank in the key"},
        {{{"k\n\x1b[31m", "x"}}, "error: 页面记忆的键只能由", "control characters in the key"},
        {{{std::string(65, 'k'), "x"}}, "error: 页面记忆的键只能由", "a key of 65 bytes"},
        {{{"theme", 5}}, "error: 页面记忆的值必须是文本或 null，未写入: theme", "a number"},
        {{{"theme", {{"a", 1}}}}, "error: 页面记忆的值必须是文本或 null，未写入: theme", "an object"},
        {{{"search_history", std::string(64 * 1024 + 1, 'x')}}, "error: 页面记忆的值超过 65536 字节", "a text over 64 KiB"},
        {json(many), "error: 页面记忆最多保存 64 个键", "63 new keys beside the 2 kept"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(answer("sync_set_page_memory", {{"data", c.data}}).starts_with(c.error_start)) << c.why;
        EXPECT_EQ(answer("sync_get_page_memory"), kept) << c.why;
    }
    many.erase("k0");
    ASSERT_TRUE(call("sync_set_page_memory", {{"data", json(many)}})) << "64 keys in all are kept";
    EXPECT_EQ(json::parse(answer("sync_get_page_memory"))["values"].size(), 64u);

    // A file that does not read is no memory: the page starts as on a first visit.
    std::ofstream(qm::bridge::page_memory_store().path()) << "{ not json";
    EXPECT_EQ(answer("sync_get_page_memory"), R"({"values":{}})");
}

// config.json has three doors (the settings view's merge, the machine-learning settings, the AI
// configuration); a value one refuses, none stores, and every text has a size fit for it.
TEST_F(SettingsIpc, EveryDoorRefusesWhatTheOthersRefuse) {
    ASSERT_EQ(answer("set_ml_config", {{"computeBackend", "cpu"}, {"modelDownloadUrl", "https://models.example/i.onnx"}}),
              "null");
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"theme", "dark"}, {"language", "en-US"}}}}), "null");
    const std::string before = config_text();
    const std::string ml_before = answer("get_ml_config");
    // The scheme and host are those of the address accepted above, so the length, over 1048576
    // bytes, is what gets it refused.
    const std::string megabyte_url = "https://models.example/" + std::string(1 << 20, 'a') + ".onnx";
    // This string must stay alive and unchanged while the cases are used, since the first of them
    // points into it through c_str().
    const std::string controls = "\x01\x1b[31m\x7f";
    struct Case { const char* backend; std::string url; const char* ml_named; const char* settings_named; };
    // One rule under two names: the backend is computeBackend for set_ml_config and
    // compute_backend in the settings object, and the error uses the name that belongs to the
    // command called.
    const Case both[] = {
        {controls.c_str(), "", "computeBackend", "compute_backend"},
        {"cuda", "", "computeBackend", "compute_backend"},
        {"cpu", "file:///etc/passwd", "modelDownloadUrl", "model_download_url"},
        {"cpu", "http://models.example/i.onnx", "modelDownloadUrl", "model_download_url"},
        {"cpu", megabyte_url, "modelDownloadUrl", "model_download_url"},
    };
    for (const auto& c : both) {
        const std::string why = std::string(c.backend).substr(0, 8) + " " + c.url.substr(0, 40);
        const std::string ml = answer("set_ml_config", {{"computeBackend", c.backend}, {"modelDownloadUrl", c.url}});
        EXPECT_TRUE(ml.starts_with(std::string("error: 参数 ") + c.ml_named)) << why << ": " << ml.substr(0, 200);
        json data = {{"compute_backend", c.backend}};
        // Just one of the two keys is sent. A case with an address replaces the backend object, so
        // that the refusal can come from the address alone; the cpu beside it is a valid backend.
        if (!c.url.empty()) data = {{"model_download_url", c.url}};
        const std::string merged = answer("sync_set_settings", {{"data", data}});
        EXPECT_TRUE(merged.starts_with(std::string("error: 参数 ") + c.settings_named)) << why << ": " << merged.substr(0, 200);
        EXPECT_LT(merged.size(), 400u) << why << ": the refused value is not echoed whole";
        EXPECT_EQ(config_text(), before) << why;
        EXPECT_EQ(answer("get_ml_config"), ml_before) << why;
    }

    // Texts only the settings view and the AI configuration store.
    const std::string megabyte(1 << 20, 'x');
    struct Other { const char* command; json data; const char* named; };
    // embed_batch takes 1 to 256, so 0 and 100000 lie on either side of the range. Nested values
    // are named with their path, such as ai.api_key, even when they come through the AI
    // configuration command, which receives the bare api_key.
    const Other others[] = {
        {"sync_set_settings", {{"theme", megabyte}}, "theme"},
        {"sync_set_settings", {{"language", megabyte}}, "language"},
        {"sync_set_settings", {{"language", "en\nUS"}}, "language"},
        {"sync_set_settings", {{"model_download_url_txt", "file:///etc/passwd"}}, "model_download_url_txt"},
        {"sync_set_settings", {{"embed_batch", 100000}}, "embed_batch"},
        {"sync_set_settings", {{"embed_batch", 0}}, "embed_batch"},
        {"sync_set_settings", {{"image_dirs", {"/p/" + std::string(5000, 'd')}}}, "image_dirs[0]"},
        {"sync_set_settings", {{"cached_ep", megabyte}}, "cached_ep"},
        {"sync_set_settings", {{"ai", {{"embedding_provider", megabyte}}}}, "ai.embedding_provider"},
        {"sync_set_ai_config", {{"api_key", megabyte}}, "ai.api_key"},
        {"sync_set_ai_config", {{"embedding_provider", "local\x1b"}}, "ai.embedding_provider"},
    };
    for (const auto& c : others) {
        const std::string got = answer(c.command, {{"data", c.data}});
        EXPECT_TRUE(got.starts_with(std::string("error: 参数 ") + c.named)) << c.named << ": " << got.substr(0, 200);
        EXPECT_EQ(config_text(), before) << c.named;
    }

    // What fits is stored by either door and read back by the other.
    ASSERT_EQ(answer("sync_set_settings", {{"data", {{"compute_backend", "directml"}, {"embed_batch", 256}}}}), "null");
    // Saved through the settings view as compute_backend and read back through the
    // machine-learning getter, so both must work on the same stored value.
    EXPECT_EQ(json::parse(answer("get_ml_config"))["compute_backend"], "directml");
    ASSERT_EQ(answer("sync_set_ai_config", {{"data", {{"api_key", std::string(1024, 'k')}}}}), "null");
    // A value stored before the bound, by hand, does not block a save that leaves it alone.
    auto file = json::parse(config_text());
    // Written straight into the file, past the checks. The two saves below change other keys, so
    // the old theme must not be refused on their account; one goes through the settings view, the
    // other through the batch size command.
    file["theme"] = std::string(100, 't');
    write_config(file.dump());
    EXPECT_EQ(answer("sync_set_settings", {{"data", {{"language", "zh-CN"}}}}), "null");
    EXPECT_EQ(answer("set_embed_batch", {{"value", 8}}), "null");
}
