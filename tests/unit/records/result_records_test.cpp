// The write-only command results: one row per record form, byte for byte.
#include <limits>
#include <span>
#include <vector>

#include "records/cleanup_records.hpp"
#include "records/command_results.hpp"
#include "records/folder_records.hpp"
#include "records/search_records.hpp"
#include "records/status_records.hpp"
#include "unit/records/render_case.hpp"

namespace json = qm::json;
using json::to_text;

namespace {
// JSON has no spelling for NaN, so the rows that put this into a double field (distance,
// similarity, created_at) expect null with the key still written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The float twin, for the confidence of a text hit. The row beside it uses 0.9f and expects 0.9:
// the number must be printed as a float. Widened to double first, the same value would print as
// 0.8999999761581421.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
}  // namespace

// The whole text is compared, so key order, spelling and spacing are all part of the contract. Key
// style differs from record to record (current_version but totalPhotos) and has to stay as each
// row shows it. The records are filled by position: swapping two members of the same type in a
// struct still compiles, and shows up here as values under the wrong keys.
TEST(CommandResults, Forms) {
    // Only the current version is set below. The row for this record therefore also pins the
    // defaults: available starts false, can_update starts true, and the optional texts are written
    // as null.
    qm::UpdateInfo none;
    none.current_version = "1.2.0";
    // The body holds a single backslash, written twice only because this is an ordinary C++
    // literal. The expected text is a raw string, so the two backslashes there are really in the
    // output: the JSON escape of that one character.
    qm::UpdateInfo offered{true, "1.2.0", std::string("1.3.0"), std::string("2024-06-01"), std::string("a \\ b"), true,
                           std::nullopt};
    // Paris has no districts and must give an empty array, not null or a dropped key. 杭州 counts 3
    // while its one district counts 2: the writer passes the city's count on as given and does not
    // add up the districts.
    qm::FilterCandidates tree{{"X100"}, {"杭州"}, {{"杭州", 3, {{"西湖区", 2}}}, {"Paris", 1, {}}}};
    // The categories go in as receipt, doc and come out as doc, receipt, because perCategory is
    // written in key order. The samples are a list.
    qm::AutoCategorizeResult cats{10, 4, 0, {{"receipt", 3}, {"doc", 1}}, {{"/a", {"doc"}, "发票"}}, true};
    // Two rows do not go through to_text: the generation counts are a bare two-element array and
    // the string result is a lone quoted JSON string, so neither has keys. In the colour row 0 and
    // 7 would be control characters if the channels were written as characters.
    const RenderCase cases[] = {
        {to_text(std::vector<qm::OcrTextHit>{{"/a", "发票", 0.9f}, {"/b", "x", kNaNf}}),
         R"([{"path":"/a","matchedText":"发票","confidence":0.9},{"path":"/b","matchedText":"x","confidence":null}])",
         "text hits: NaN confidence null, key kept"},
        {to_text(std::vector<qm::ColorHit>{{"/a", 255, 0, 7, 12.25}, {"/b", 1, 2, 3, kNaN}}),
         R"([{"path":"/a","r":255,"g":0,"b":7,"distance":12.25},{"path":"/b","r":1,"g":2,"b":3,"distance":null}])",
         "colour hits: u8 as numbers"},
        {to_text(qm::BackfillBatchResult{5, 20, 15}), R"({"processed":5,"total":20,"remaining":15})", "backfill batch"},
        {to_text(qm::OcrStatus{true, 100, 40, 60}), R"({"available":true,"totalPhotos":100,"ocrDone":40,"remaining":60})",
         "OCR status"},
        {to_text(none),
         R"({"available":false,"current_version":"1.2.0","version":null,"date":null,"body":null,"can_update":true,)"
         R"("reason":null})",
         "no update offered"},
        {to_text(offered),
         R"({"available":true,"current_version":"1.2.0","version":"1.3.0","date":"2024-06-01","body":"a \\ b",)"
         R"("can_update":true,"reason":null})",
         "update offered; backslash escaped"},
        {to_text(qm::UpdateProgress{"downloading", 512, 2048, 25, std::nullopt}),
         R"({"stage":"downloading","downloaded":512,"total":2048,"percent":25,"message":null})", "update progress"},
        {to_text(qm::PrescanResult{"/p", 10, 4, 3, 12, 2, 51200}),
         R"({"dir":"/p","total_photos":10,"already_indexed":4,"already_thumbnailed":3,"estimated_secs":12,"skipped_small":2,"min_photo_bytes":51200})",
         "pre-scan: the skipped small images after the keys the UI already reads"},
        {to_text(qm::ModelFileProgress{"clip.onnx", 50, 100, 200, std::nullopt}),
         R"({"filename":"clip.onnx","progress":50,"downloaded":100,"total":200,"cancelled":null})",
         "never cancelled: null, not false"},
        {to_text(qm::ModelFileProgress{"clip.onnx", 0, 0, 0, true}),
         R"({"filename":"clip.onnx","progress":0,"downloaded":0,"total":0,"cancelled":true})", "the stop message"},
        {to_text(qm::PhotoDisplaySize{4000, 3000}), R"({"width":4000,"height":3000})", "display size"},
        {to_text(qm::ThumbnailCacheStats{3, 4096, true, 2}),
         R"({"count":3,"size_bytes":4096,"purging":true,"purge_remaining":2})", "cache stats"},
        {to_text(qm::FilterCandidates{}), R"({"cameras":[],"locations":[],"locationTree":[]})", "empty library"},
        {to_text(tree),
         R"({"cameras":["X100"],"locations":["杭州"],"locationTree":[{"city":"杭州","count":3,"districts":)"
         R"([{"name":"西湖区","count":2}]},{"city":"Paris","count":1,"districts":[]}]})",
         "location tree"},
        {to_text(cats),
         R"({"scanned":10,"matched":4,"applied":0,"perCategory":{"doc":1,"receipt":3},"samples":)"
         R"([{"path":"/a","categories":["doc"],"sampleText":"发票"}],"preview":true})",
         "auto-categorise result"},
        {qm::thumbnail_generation_counts_text(0, 0), "[0,0]", "generation already running"},
        {to_text(qm::ThumbnailRef{"/t/a.webp"}), R"({"path":"/t/a.webp"})", "image answer"},
        {to_text(std::map<std::string, qm::ThumbnailRef>{{"/a", {"/t/a"}}}), R"({"/a":{"path":"/t/a"}})",
         "images batch"},
        {qm::string_result_text("C:\\x \"y\""), R"("C:\\x \"y\"")", "plain string result escaped"},
    };
    expect_renders(cases);
}

// The duplicate scan mixes key styles by level: totalPhotos and totalSaveableBytes outside,
// group_id, file_size and content_hash inside. Making them uniform in one place breaks the match
// with these rows.
TEST(CleanupRecords, Forms) {
    qm::DuplicatePhoto p1{"/a.jpg", 1000, 4000, -1, "2024:01:01 10:00:00", "h1"};
    // One photo, yet the scan row built from this group claims 1000 saveable bytes. The totals are
    // plain inputs to the record, and the writer must not derive or correct them from the groups.
    qm::DuplicateGroup group{"exact_1", "exact", kNaN, {p1}, 1000};
    // The purge outcome is an enum in the record and its name in the text. In the auto tags row an
    // entry may be a string or an object; the object is built with z before a and comes out with a
    // first, since a built value keeps its keys sorted, unlike a record, which is written in
    // declared order.
    const RenderCase cases[] = {
        {to_text(qm::DuplicateScanResult{}),
         R"({"groups":[],"total":0,"totalPhotos":0,"totalSaveableBytes":0,"cancelled":false})", "nothing found"},
        {to_text(qm::DuplicateScanResult{{group}, 1, 1, 1000, true}),
         R"({"groups":[{"group_id":"exact_1","group_type":"exact","similarity":null,"photos":[{"path":"/a.jpg",)"
         R"("file_size":1000,"width":4000,"height":-1,"datetime":"2024:01:01 10:00:00","content_hash":"h1"}],)"
         R"("total_size":1000}],"total":1,"totalPhotos":1,"totalSaveableBytes":1000,"cancelled":true})",
         "NaN similarity null; negative height signed"},
        {to_text(qm::DuplicateProgress{"similar", 3, 9, 1, false, false}),
         R"({"stage":"similar","current":3,"total":9,"groups":1,"done":false,"cancelled":false})", "scan progress"},
        {to_text(std::vector<qm::DedupVerdict>{{"/b", "identical", "字节相同"}}),
         R"([{"path":"/b","verdict":"identical","detail":"字节相同"}])", "verdicts"},
        {to_text(qm::BlurCleanupResult{{{"/c", 0.5, 10, 20, "", 30}}, 1, 30}),
         R"({"photos":[{"path":"/c","blurScore":0.5,"width":10,"height":20,"datetime":"","fileSize":30}],"total":1,)"
         R"("totalSaveableBytes":30})",
         "blurry photos: camelCase keys, empty datetime still a string"},
        {to_text(qm::BlurScanProgress{1, 2, false}), R"({"current":1,"total":2,"done":false})", "blur progress"},
        {to_text(qm::SmartPickItem{"/d", 0.75, true, 0.5, 1.0, -1, "最清晰"}),
         R"({"path":"/d","score":0.75,"isBest":true,"clarity":0.5,"resolution":1.0,"rating":-1,"reason":"最清晰"})",
         "smart pick"},
        {to_text(qm::DeleteResult{}), R"({"deleted":[],"failed":[],"db_removed":0,"freed_bytes":0})", "empty delete"},
        {to_text(qm::PurgeResult{qm::PurgeOutcome::file_present, 0}), R"({"status":"file_present","db_removed":0})", "purge"},
        {qm::auto_classification_file_text({{"doc", {"/a"}}}), R"({"doc":["/a"]})", "classification file"},
        {qm::auto_tags_file_text({{"/a", {json::Value("cat"), json::Value({{"z", 1}, {"a", nullptr}})}}}),
         R"({"/a":["cat",{"a":null,"z":1}]})", "auto tags: entries as built values"},
    };
    expect_renders(cases);
}

// One hit is rendered three ways here: compact and pretty text keep the declared order, while the
// value form sorts the keys. A change to the member list has to show up in all three.
TEST(SearchRecords, Forms) {
    // The similarity is given as the integer 1 but is held as a floating-point number, so it is
    // written 1.0. The nine members left out stay absent and each one still gets its key, with
    // null.
    qm::SearchResult bare{"/a", 1};
    // By position after the similarity: datetime, camera, lens, gps, location, location_district,
    // width, height, rating. Width and height are given as unsigned numbers, the rating as a
    // signed one.
    qm::SearchResult full{"/b",   0.25,           "2024-01-01", "X100", "23mm", "30.2,120.1", "杭州",
                          "西湖区", 6000u,          4000u,        -1};
    // Its row compares only the first 30 characters, which end exactly after the null of the
    // similarity. A path of another length would need another cut.
    qm::SearchResult nan_hit{"/c", kNaN};
    // Present-but-empty members alternate with absent ones. A writer that tested for an empty text
    // or a zero instead of for presence would turn datetime, gps, width and rating into null; one
    // that skipped absent members would lose lens, location_district and height.
    qm::SearchResult mixed{"/d", 0.5, "", "X100", std::nullopt, "", "杭州", std::nullopt, 0u, std::nullopt, 0};
    // The page with a hit leaves off its last member, so incomplete comes from its default, false.
    // In the smart album row the rule is JSON text held in a string: it must be written as an
    // escaped string, with \" inside, and not as a nested object.
    const RenderCase cases[] = {
        {to_text(bare),
         R"({"path":"/a","similarity":1.0,"datetime":null,"camera":null,"lens":null,"gps":null,"location":null,)"
         R"("location_district":null,"width":null,"height":null,"rating":null})",
         "a hit without metadata: nine nulls"},
        {to_text(full),
         R"({"path":"/b","similarity":0.25,"datetime":"2024-01-01","camera":"X100","lens":"23mm","gps":"30.2,120.1",)"
         R"("location":"杭州","location_district":"西湖区","width":6000,"height":4000,"rating":-1})",
         "rating keeps its sign"},
        {to_text(nan_hit).substr(0, 30), R"({"path":"/c","similarity":null)", "NaN similarity"},
        {to_text(mixed),
         R"({"path":"/d","similarity":0.5,"datetime":"","camera":"X100","lens":null,"gps":"","location":"杭州",)"
         R"("location_district":null,"width":0,"height":null,"rating":0})",
         "empty texts and zeros written, absent ones null, each in its place"},
        {json::to_pretty_text(mixed),
         "{\n  \"path\": \"/d\",\n  \"similarity\": 0.5,\n  \"datetime\": \"\",\n  \"camera\": \"X100\",\n"
         "  \"lens\": null,\n  \"gps\": \"\",\n  \"location\": \"杭州\",\n  \"location_district\": null,\n"
         "  \"width\": 0,\n  \"height\": null,\n  \"rating\": 0\n}",
         "pretty: the same members in the same order"},
        {json::dump(json::to_value(mixed)),
         R"({"camera":"X100","datetime":"","gps":"","height":null,"lens":null,"location":"杭州",)"
         R"("location_district":null,"path":"/d","rating":0,"similarity":0.5,"width":0})",
         "value form: the metadata's keys sorted among the hit's own"},
        {to_text(qm::SearchPage{}),
         R"({"results":[],"hasMore":false,"searchId":0,"total":0,"totalMatches":0,"capped":false,"incomplete":false})", "empty page"},
        {to_text(qm::SearchPage{{bare}, true, 7, 500, 900, true}),
         R"({"results":[{"path":"/a","similarity":1.0,"datetime":null,"camera":null,"lens":null,"gps":null,)"
         R"("location":null,"location_district":null,"width":null,"height":null,"rating":null}],"hasMore":true,)"
         R"("searchId":7,"total":500,"totalMatches":900,"capped":true,"incomplete":false})",
         "page with a hit"},
        {to_text(qm::PhotoPage{{{"/a", "d", "c", "l", "g", "loc", 1, 2, 3}}, 1, false}),
         R"({"photos":[{"path":"/a","datetime":"d","camera":"c","lens":"l","gps":"g","location":"loc","width":1,)"
         R"("height":2,"rating":3}],"total":1,"hasMore":false})",
         "smart album page"},
        {to_text(qm::SmartAlbumRow{"s1", "最近", "clock", R"({"conditions":[]})", "", kNaN}),
         R"({"id":"s1","name":"最近","icon":"clock","rule_json":"{\"conditions\":[]}","cover":"","created_at":null})",
         "smart album row"},
        {to_text(std::vector<qm::DirCount>{{"/p", 3}}), R"([{"dir":"/p","count":3}])", "folder counts"},
        {to_text(qm::CityFootprint{"杭州", 12, "2020", "2024", "30,120", "/a"}),
         R"({"location":"杭州","photoCount":12,"firstDate":"2020","lastDate":"2024","sampleGps":"30,120",)"
         R"("samplePath":"/a"})",
         "city footprint"},
        {to_text(qm::BehaviorSuggestion{"猫", "history", 4}), R"({"text":"猫","source":"history","count":4})",
         "suggestion"},
    };
    expect_renders(cases);
}

// A view has its own way to the text, so nothing but this comparison keeps it in step with the
// record. The checks ask only that both agree, not what the text is; the exact text is pinned in
// the Forms test above. A member added to the result needs its counterpart in the view, or these
// rows part.
TEST(SearchRecords, AViewIsWrittenAsTheResultItStandsFor) {
    const std::string long_text(70, 'x');  // past the writer's short-copy sizes
    struct Case { qm::SearchResult result; const char* why; };
    // An empty pair of braces in an optional's place means absent, while "" and 0u mean present.
    // The byte \xff can never occur in UTF-8, and \xe2\x82 is a three-byte character cut off after
    // two. A hex escape runs on over any hex digit that follows, so the dot after \xff matters: a
    // letter such as b there would be read as part of the escape.
    const Case cases[] = {
        {{"/a", 1}, "no metadata: every option absent"},
        {{"/b", 0.25, "2024-01-01", "X100", "23mm", "30.2,120.1", "杭州", "西湖区", 6000u, 4000u, -1},
         "every member present, multi-byte texts"},
        {{"/c", kNaN}, "NaN similarity"},
        {{"/d", -0.5, "", "", std::nullopt, "", "", "", 0u, 0u, 0}, "empty texts and zeros present"},
        {{"/e\"q", 0.3, "a\\b", "tab\tin", "\x01", std::nullopt, std::nullopt, std::nullopt, {}, {}, {}},
         "texts that need escapes take the member-by-member road"},
        {{"/bad-\xff.jpg", 0.7, "\xe2\x82", {}, {}, {}, {}, {}, {}, {}, 5}, "invalid UTF-8 is repaired alike"},
        {{"/photos/" + long_text, 1e-7, long_text, long_text, {}, {}, long_text, {}, 1u, {}, {}},
         "long texts and an exponent similarity"},
        {{"/f", std::numeric_limits<double>::infinity()}, "an infinite similarity"},
    };
    // All results are stored before the first view is made, and the vector is left alone
    // afterwards. Pushing results and views in one loop could reallocate the vector and move a
    // record that a view was already made from.
    std::vector<qm::SearchResult> results;
    std::vector<qm::SearchResultView> views;
    for (const auto& c : cases) results.push_back(c.result);
    for (const auto& r : results) views.push_back(qm::view_of(r));
    // Results, views and cases were filled in the same order, so one index names the same record
    // in all three.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& r = results[i];
        EXPECT_EQ(to_text(views[i]), to_text(r)) << cases[i].why;
        EXPECT_EQ(json::to_pretty_text(views[i]), json::to_pretty_text(r)) << cases[i].why;
        // NaN does not equal itself under ordinary comparison, so the NaN row can hold only if the
        // value form carries something that does compare equal, such as null.
        EXPECT_TRUE(json::to_value(views[i]) == json::to_value(r)) << cases[i].why;
        // The way back must lose nothing either: absent and empty members have to stay apart, or
        // null and "" would change places in the text.
        EXPECT_EQ(to_text(qm::result_of(views[i])), to_text(r)) << "made back: " << cases[i].why;
    }
    // The first record is short and has no metadata, while the seventh carries four texts of 70
    // characters or more. Room reckoned from the first is therefore too small for that one, and
    // the text must still come out whole.
    EXPECT_EQ(to_text(views), to_text(results)) << "a list of views, its room taken from the first";
    // Dropping three leaves five records, starting with the one whose texts are all empty. It also
    // sends spans through the list writer, where the check above sends vectors.
    EXPECT_EQ(to_text(std::span<const qm::SearchResultView>(views).subspan(3)),
              to_text(std::span<const qm::SearchResult>(results).subspan(3)))
        << "a list whose first record is not its longest";
}

// Both calls append to the same list, so the second must leave the first one's cards in place.
// Cards follow the order of the groups handed in: 2021 stays before 2019.
TEST(SearchRecords, MemoryCards) {
    std::vector<qm::Memory> cards;
    // The id is the type, an underscore and the year; the title is the year followed by the
    // suffix. The subtitle counts the paths and the cover is the first of them. A year without
    // photos is not dropped: 2019 gives a card with 0 in the subtitle, an empty cover and an empty
    // path list.
    qm::assemble_memory_cards("on_this_day", "年的今天", {{"2021", {"/a", "/b"}}, {"2019", {}}}, cards);
    qm::assemble_memory_cards("this_week", "年的本周", {{"2020", {"/c"}}}, cards);
    EXPECT_EQ(to_text(cards),
              R"([{"id":"on_this_day_2021","title":"2021年的今天","subtitle":"2 张照片","memoryType":"on_this_day",)"
              R"("coverPath":"/a","paths":["/a","/b"]},{"id":"on_this_day_2019","title":"2019年的今天",)"
              R"("subtitle":"0 张照片","memoryType":"on_this_day","coverPath":"","paths":[]},)"
              R"({"id":"this_week_2020","title":"2020年的本周","subtitle":"1 张照片","memoryType":"this_week",)"
              R"("coverPath":"/c","paths":["/c"]}])");
}

TEST(StatusRecords, Forms) {
    // A failed load still has started true: the two flags are separate, and the error text is null
    // unless one is set. The default ml config shows the other convention, where an unset text is
    // "" and not null.
    const RenderCase cases[] = {
        {to_text(qm::InferenceInfo{"onnxruntime", "cpu", true, 42, "/m"}),
         R"({"engine_name":"onnxruntime","execution_provider":"cpu","clip_model_loaded":true,"image_count":42,)"
         R"("model_dir":"/m"})",
         "inference info"},
        {to_text(qm::ModelLoadResult{true, true, std::nullopt}), R"({"started":true,"loaded":true,"load_error":null})",
         "load ok"},
        {to_text(qm::ModelLoadResult{true, false, std::string("缺少模型")}),
         R"({"started":true,"loaded":false,"load_error":"缺少模型"})", "load failed"},
        {to_text(qm::MlConfig{}),
         R"({"image_dirs":[],"compute_backend":"","model_download_url":"","model_download_url_txt":""})",
         "ml config: four keys, texts never null"},
    };
    expect_renders(cases);
}

TEST(FolderRecords, Forms) {
    // File times are fractional seconds. 123456789 ns holds 1234567 whole steps of 100 ns, hence
    // .1234567; a double of this size moves in steps of about 238 ns, so seven decimals are enough
    // to name it. Zero is a valid time and must not be taken for absent. Second -1 with 999999999
    // ns is one nanosecond before the epoch: it has to be refused by its sign, as rounding would
    // bring it to 0.0. The date map is written by key, the text list as given.
    const RenderCase cases[] = {
        {to_text(std::vector<qm::SubdirEntry>{}), "[]", "no sub-folders"},
        {to_text(std::vector<qm::SubdirEntry>{{"2024", "/p/2024", true}}),
         R"([{"name":"2024","path":"/p/2024","has_images":true}])", "sub-folder"},
        {to_text(qm::PreviewImage{"/p/a.jpg", false}), R"({"path":"/p/a.jpg","is_preview":false})", "preview"},
        {to_text(qm::PhotoFileTimes{std::nullopt, qm::file_time_seconds(1700000000, 123456789)}),
         R"({"created":null,"modified":1700000000.1234567})", "before 1970 null; 100-ns resolution"},
        {to_text(qm::PhotoFileTimes{qm::file_time_seconds(0, 0), qm::file_time_seconds(-1, 999999999)}),
         R"({"created":0.0,"modified":null})", "the epoch itself; a time just before it"},
        {to_text(qm::ImportedAlbum{"旅行", {"/x/1.jpg"}, std::nullopt}),
         R"({"name":"旅行","photos":["/x/1.jpg"],"cover":null})", "imported album without cover"},
        {to_text(qm::AlbumExportResult{2, 1, 3}), R"({"written":2,"skipped":1,"requested":3})", "export"},
        {to_text(std::map<std::string, std::string>{}), "{}", "empty blurhash cache"},
        {to_text(std::map<std::string, std::int64_t>{{"2024-01-01", 3}}), R"({"2024-01-01":3})", "photo dates"},
        {to_text(std::vector<std::string>{"b", "a"}), R"(["b","a"])", "text list keeps order"},
    };
    expect_renders(cases);
}
