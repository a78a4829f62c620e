/*
 * Pins down how the settings record is read from JSON and written back. Reading takes an object or
 * an array of values in field order, fills in what is missing and skips unknown keys, but a known
 * key with an unfit value refuses the whole document with a message. Writing gives either indented
 * text in field order or a tree with sorted keys, and both must lead back to an equal record.
 */
#include <gtest/gtest.h>

#include "records/app_config_record.hpp"

using qm::AiConfig;
using qm::AppConfig;
using qm::FailedEp;
namespace json = qm::json;

TEST(AppConfigRecord, MissingKeysTakeTheirDefaults) {
    auto c = qm::parse_app_config("{}");
    ASSERT_TRUE(c) << c.error().message;
    // The plain record holds false, 0 and 0 in the three fields set below, so the reader's
    // defaults are not those of the type. A record built in code and one read from `{}` are
    // therefore not equal.
    AppConfig want;
    want.auto_index_enabled = true;
    want.auto_index_delay_secs = 5;
    want.auto_index_batch_size = 20;
    EXPECT_EQ(*c, want) << "an empty object differs from the default record only in three fields";
    EXPECT_EQ(c->ai.embedding_provider, "") << "no `ai` key: empty provider";

    // The provider's default depends on which level is missing. Without `ai` the whole inner
    // record stays plain and the provider is empty; with an `ai` object, the missing key inside it
    // is filled in.
    auto with_ai = qm::parse_app_config(R"({"ai":{}})");
    ASSERT_TRUE(with_ai);
    EXPECT_EQ(with_ai->ai.embedding_provider, "local-ort") << "an `ai` object without the key";
}

TEST(AppConfigRecord, AcceptsAndRefuses) {
    // error_part is looked for anywhere in the message, so a row fixes only the words it names. It
    // is empty for texts that are accepted.
    struct Case { const char* text; bool ok; const char* error_part; const char* why; };
    // Null is fine for an optional field and refused for a plain one. A repeated key is an error
    // only when it is a known field. 4294967295 is 2^32 − 1, the last page size that fits, and one
    // more is refused. Columns count from 1, so in `{} x` the x stands at column 4.
    const Case cases[] = {
        {R"({"theme":null})", false, "invalid type: null, expected a string", "null text"},
        {R"({"compute_backend":null})", true, "", "null option reads as none"},
        {R"({"embed_batch":16.0})", false, "floating point `16.0`, expected u64", "fraction"},
        {R"({"embed_batch":-1})", false, "invalid value: integer `-1`, expected u64", "negative"},
        {R"({"embed_batch":"16"})", false, "invalid type: string \"16\"", "number as text"},
        {R"({"embed_batch":null})", true, "", "null batch"},
        {R"({"photos_per_page":4294967296})", false, "expected u32", "above u32"},
        {R"({"photos_per_page":4294967295})", true, "", "u32 maximum"},
        {R"({"photos_per_page":-1})", false, "expected u32", "negative page size"},
        {R"({"auto_index_delay_secs":0,"auto_index_batch_size":0})", true, "", "no lower bound"},
        {R"({"theme":"a","theme":"b"})", false, "duplicate field `theme`", "known key twice"},
        {R"({"x":1,"x":2})", true, "", "unknown key twice"},
        {R"({"failed_eps":[{"ep":"directml"}]})", false, "missing field `at`", "element without at"},
        {R"({"failed_eps":[{}]})", false, "missing field `ep`", "both keys missing names ep"},
        {R"({"failed_eps":[{"ep":"directml","at":-5}]})", false, "invalid value: integer `-5`", "negative at"},
        {R"({"failed_eps":[{"ep":"d","at":1,"why":[1]}],"ai":{"x":{}}})", true, "", "extra nested keys skipped"},
        {R"("settings")", false, "expected struct AppConfig", "string document"},
        {"5", false, "expected struct AppConfig", "number document"},
        {"true", false, "expected struct AppConfig", "boolean document"},
        {"null", false, "expected struct AppConfig", "null document"},
        {"{} x", false, "trailing characters at line 1 column 4", "trailing text"},
        {"{} \r\n\t", true, "", "trailing whitespace"},
        {"\xEF\xBB\xBF{}", false, "expected value at line 1 column 1", "byte-order mark"},
        {"", false, "EOF while parsing a value", "empty file"},
        {R"({"ai":{"embedding_provider":null}})", false, "expected a string", "null provider"},
    };
    for (const auto& c : cases) {
        auto r = qm::parse_app_config(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.why;
        // A row with the wrong outcome has been reported by the line above; the message is
        // compared only when a refusal was both expected and given.
        if (!r && !c.ok) {
            EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.why << ": " << r.error().message;
        }
    }
}

TEST(AppConfigRecord, InnerForms) {
    // `Theme` is just an unknown key here and is skipped. The second "/a" replaces the first list
    // as a whole, whereas a repeated field of the record itself is refused.
    auto c = qm::parse_app_config(
        R"({"Theme":"dark","excluded_subdirs":{"/a":["x"],"/a":["y","y"]},"image_dirs":["/b","/a","/b"]})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->theme, "") << "keys are case-sensitive";
    EXPECT_EQ(c->excluded_subdirs.at("/a"), (std::vector<std::string>{"y", "y"})) << "later folder list stands";
    EXPECT_EQ(c->image_dirs, (std::vector<std::string>{"/b", "/a", "/b"})) << "order and duplicates kept";
}

TEST(AppConfigRecord, ArrayForm) {
    // By position these are image_dirs, excluded_subdirs and theme, so moving a field in the
    // record changes the meaning of an array.
    auto c = qm::parse_app_config(R"([["/p"], {}, "dark"])");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->theme, "dark");
    EXPECT_EQ(c->auto_index_delay_secs, 5u) << "a shorter array leaves the missing values";
    // Eighteen values, one for each field in the order that app_config_to_text writes them.
    std::string full = "[[],{},\"\",\"\",0,null,null,null,null,null,[],false,null,true,false,5,20,{}]";
    EXPECT_TRUE(qm::parse_app_config(full));
    // The closing bracket becomes a comma, so that one value more can follow.
    full.back() = ',';
    EXPECT_FALSE(qm::parse_app_config(full + "1]")) << "nineteen values";

    // Unlike the settings array, this one may not be shorter: neither of the two values has a
    // default.
    auto one = qm::failed_ep_from_value(json::Value::array({"directml"}));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid length 1, expected struct FailedEp with 2 elements");
    auto three = qm::failed_ep_from_value(json::Value::array({"directml", 1, 2}));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message, "invalid length 3, expected fewer elements in array");
    auto pair = qm::failed_ep_from_value(json::Value::array({"directml", 7}));
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, (FailedEp{"directml", 7}));
}

// An option without a value is written as null and not left out, so the text holds every key. The
// same order serves the array form and the key numbers, which makes a moved field show up in those
// tests too.
TEST(AppConfigRecord, WritesAllKeysInFieldOrder) {
    EXPECT_EQ(qm::app_config_to_text(AppConfig{}),
              "{\n"
              "  \"image_dirs\": [],\n"
              "  \"excluded_subdirs\": {},\n"
              "  \"theme\": \"\",\n"
              "  \"language\": \"\",\n"
              "  \"photos_per_page\": 0,\n"
              "  \"compute_backend\": null,\n"
              "  \"embed_batch\": null,\n"
              "  \"model_download_url\": null,\n"
              "  \"model_download_url_txt\": null,\n"
              "  \"cached_ep\": null,\n"
              "  \"failed_eps\": [],\n"
              "  \"ep_probed\": false,\n"
              "  \"ep_probe_in_progress\": null,\n"
              "  \"auto_index_enabled\": false,\n"
              "  \"auto_index_default_applied\": false,\n"
              "  \"auto_index_delay_secs\": 0,\n"
              "  \"auto_index_batch_size\": 0,\n"
              "  \"ai\": {\n"
              "    \"embedding_provider\": \"\",\n"
              "    \"chat_provider\": null,\n"
              "    \"api_key\": null\n"
              "  }\n"
              "}");
}

TEST(AppConfigRecord, RoundTripsInBothForms) {
    AppConfig c;
    c.image_dirs = {"/photos", "/mnt/相册"};
    c.excluded_subdirs = {{"/photos", {"/photos/tmp"}}};
    c.theme = "dark";
    c.photos_per_page = 120;
    c.embed_batch = 16;
    c.cached_ep = "directml";
    c.failed_eps = {{"directml", 1700000000}};
    c.auto_index_enabled = true;
    c.ai = AiConfig{"", "openai", "sk-1"};  // an empty provider stays empty: the key is present
    // The delay and batch size of this record are 0. They come back as 0 and not as 5 and 20
    // because the text holds their keys, and the reader's defaults step in only for missing ones.
    auto back = qm::parse_app_config(qm::app_config_to_text(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    const json::Value v = qm::app_config_to_value(c);
    EXPECT_EQ(v.begin().key(), "ai") << "the object form sorts its keys";
    auto from_value = qm::app_config_from_value(v);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, c);
    // The provider is declared first, but the tree puts api_key first.
    EXPECT_EQ(json::dump(qm::ai_config_to_value(AiConfig{"local-ort", {}, {}})),
              R"({"api_key":null,"chat_provider":null,"embedding_provider":"local-ort"})");
}

TEST(AppConfigRecord, MatchesKeysExactly) {
    // The result is the place in field order counted from 0, so `ai`, the eighteenth field, is 17.
    // Names are neither trimmed nor matched without regard to case.
    EXPECT_EQ(qm::match_app_config_key("image_dirs"), 0u);
    EXPECT_EQ(qm::match_app_config_key("ai"), 17u);
    EXPECT_FALSE(qm::match_app_config_key("Theme"));
    EXPECT_FALSE(qm::match_app_config_key("theme "));
}
