/*
 * Checks, row by row, the JSON text that records turn into and what their readers accept, default
 * or refuse. Writing goes from a filled struct through to_value and dump, which sorts the keys, or
 * through a file writer that keeps declared order. Reading goes through round_trip, which folds
 * the outcome into one string: the record written back, or the error text.
 */
#include "records/bridge_store_records.hpp"

#include <limits>

#include "unit/records/read_case.hpp"
#include "unit/records/render_case.hpp"

namespace json = qm::json;
using json::dump;
using json::to_value;

namespace {

// A record that was read is written back through to_value, so the defaults given to missing
// members show in the wanted text: {"id":"x"} comes back with createdAt 0.0, an empty name and an
// empty photos list.
template <class T>
std::string round_trip(std::string_view input, bool from_text) {
    // With from_text, T is read straight from the characters, so errors can name a line and
    // column. Otherwise it is read from a tree, which has no positions and no trailing text.
    auto r = from_text ? json::parse<T>(input) : json::from_value<T>(value_of(input));
    // The error has to leave here, since *r below is valid only when r holds a record.
    if (!r) return "error: " + r.error().message;
    return dump(to_value(*r));
}

}  // namespace

// Map inputs name the later key first, as /b.jpg before /a.jpg, so a sorted result cannot come
// from insertion order. The favourites list, /z.jpg before /a.jpg, must stay as given.
TEST(BridgeStoreRecords, ValueRenderings) {
    qm::AlbumEntry only_id;
    only_id.id = "a1";
    // Filled by position: id, name, cover, photos, createdAt. A member added in between shifts
    // these values, so this line must change with the struct.
    qm::AlbumEntry full{"a2", "Trip", std::string("/p/1.jpg"), {"/p/1.jpg", "/p/2.jpg"}, 1700000000123.0};
    qm::AlbumEntry nan_time{"a3", "", std::nullopt, {}, std::numeric_limits<double>::quiet_NaN()};
    qm::SourceStatus bare;
    bare.status = "idle";
    // By position: status, total 10, indexed 9, thumbnails 8, last_scan_at, stopped_manually,
    // error. Three different counts reveal a swap between them; reachable is not given and keeps
    // its default of true.
    qm::SourceStatus scanned{"done", 10, 9, 8, 1700000000000u, true, std::string("io")};

    // Absent values differ by record: an album leaves cover out, a source status writes
    // last_scan_at and error as null. The same CloseBehavior is rendered twice: dump sorts
    // close_action_prompted to the front, the file text keeps it last.
    const RenderCase cases[] = {
        {dump(to_value(qm::TagsData{{{"/b.jpg", {"cat", "dog"}}, {"/a.jpg", {}}}})),
         R"({"tags":{"/a.jpg":[],"/b.jpg":["cat","dog"]}})", "tag map sorted by path; an empty list stays"},
        {dump(to_value(qm::TagsData{})), R"({"tags":{}})", "empty tag map"},
        {dump(to_value(qm::FavoritesData{{"/z.jpg", "/a.jpg"}})), R"({"favorites":["/z.jpg","/a.jpg"]})",
         "favourites keep list order"},
        {dump(to_value(qm::RotationsData{{{"b.jpg", 90}, {"a.jpg", -90}}})), R"({"rotations":{"a.jpg":-90,"b.jpg":90}})",
         "rotations: a.jpg first, negative stays negative"},
        {dump(to_value(qm::RotationsData{})), R"({"rotations":{}})", "no rotations is an empty object"},
        {dump(to_value(qm::AlbumsData{{only_id, full}})),
         R"({"albums":[{"createdAt":0.0,"id":"a1","name":"","photos":[]},)"
         R"({"cover":"/p/1.jpg","createdAt":1700000000123.0,"id":"a2","name":"Trip","photos":["/p/1.jpg","/p/2.jpg"]}]})",
         "albums: cover left out when absent, createdAt a float"},
        {dump(to_value(nan_time)), R"({"createdAt":null,"id":"a3","name":"","photos":[]})", "NaN createdAt is null"},
        {dump(to_value(qm::SourceStatuses{{{"/photos", bare}, {"/a", scanned}}})),
         R"({"sources":{"/a":{"error":"io","indexed":9,"last_scan_at":1700000000000,"reachable":true,"status":"done",)"
         R"("stopped_manually":true,"thumbnails":8,"total":10},"/photos":{"error":null,"indexed":0,)"
         R"("last_scan_at":null,"reachable":true,"status":"idle","stopped_manually":false,"thumbnails":0,"total":0}}})",
         "source statuses: scan time and error null when absent, never left out"},
        {dump(to_value(qm::UiSettings{"dark", "zh-CN", 50, {"/home/u/Pictures"}})),
         R"({"image_dirs":["/home/u/Pictures"],"language":"zh-CN","photos_per_page":50,"theme":"dark"})",
         "settings view"},
        {dump(to_value(qm::CloseBehavior{true, false, true})),
         R"({"close_action_prompted":true,"minimize_on_close":true,"show_tray_icon":false})", "behaviour event"},
        {qm::close_behavior_file_text(qm::CloseBehavior{true, false, true}),
         "{\n  \"minimize_on_close\": true,\n  \"show_tray_icon\": false,\n  \"close_action_prompted\": true\n}",
         "behavior.json: pretty, declared order, no final line break"},
    };
    expect_renders(cases);

    // Each value_field call adds one member to this existing object. Rotations go in first, yet
    // the dump starts with albums, because the tree sorts its keys.
    json::Value payload = json::Value::object();
    qm::value_field_rotations_map(payload, "rotations", {{"b", 1}, {"a", -1}});
    qm::value_field_tags_map(payload, "tags", {{"p", {"x"}}});
    qm::value_field_albums(payload, "albums", {only_id});
    // The map itself lands under the given name; to_value of a SourceStatuses would wrap it in an
    // object with its own sources member.
    qm::value_field_sources_map(payload, "sources", {{"/s", bare}});
    EXPECT_EQ(dump(payload),
              R"({"albums":[{"createdAt":0.0,"id":"a1","name":"","photos":[]}],"rotations":{"a":-1,"b":1},)"
              R"("sources":{"/s":{"error":null,"indexed":0,"last_scan_at":null,"reachable":true,"status":"idle",)"
              R"("stopped_manually":false,"thumbnails":0,"total":0}},"tags":{"p":["x"]}})");
}

TEST(BridgeStoreRecords, Readers) {
    using qm::AlbumEntry, qm::AlbumsData, qm::UiSettings, qm::CloseBehavior, qm::FavoritesData, qm::RotationsData,
        qm::SourceStatuses, qm::TagsData;
    // Types are strict: 90.0 is no i32 and 1 is no boolean. Range is checked apart from type, so
    // 4294967296, which is 2^32, is an integer with an invalid value. A repeated record member is
    // refused in text, yet a repeated key inside the sources map keeps the later entry: status
    // new, total 3.
    expect_reads({
        {round_trip<TagsData>("{}", false), R"({"tags":{}})", "empty data is an empty tag map"},
        {round_trip<TagsData>(R"({"tags":{"/a":["x"]},"extra":[1,{"y":2}]})", false), R"({"tags":{"/a":["x"]}})",
         "an extra member is skipped"},
        {round_trip<TagsData>(R"({"tags":{"/a":"x"}})", false), "error: invalid type: string \"x\", expected a sequence",
         "a tag value must be a list"},
        {round_trip<TagsData>(R"({"tags":{"/a":["x",1]}})", false), "error: invalid type: integer `1`",
         "a number among the tag names"},
        {round_trip<TagsData>(R"("tags")", false), "error: invalid type: string \"tags\", expected struct TagsData",
         "type errors name the record"},
        {round_trip<FavoritesData>(R"([["/a","/b"]])", false), R"({"favorites":["/a","/b"]})", "array form"},
        {round_trip<FavoritesData>(R"([["/a"],1])", false), "error: invalid length", "array longer than the record"},
        {round_trip<RotationsData>(R"({"rotations":{"/a":-90,"/b":270}})", false), R"({"rotations":{"/a":-90,"/b":270}})",
         "negative rotation accepted"},
        {round_trip<RotationsData>(R"({"rotations":{"/a":90.0}})", false),
         "error: invalid type: floating point `90.0`, expected i32", "fractional rotation refused"},
        {round_trip<RotationsData>(R"({"rotations":{"/a":4294967296}})", false),
         "error: invalid value: integer `4294967296`, expected i32", "out of range rotation refused"},
        {round_trip<AlbumEntry>(R"({"id":"x"})", false), R"({"createdAt":0.0,"id":"x","name":"","photos":[]})",
         "only id: defaults, written back without cover"},
        {round_trip<AlbumEntry>(R"({"id":"x","cover":null,"createdAt":5})", false),
         R"({"createdAt":5.0,"id":"x","name":"","photos":[]})", "null cover is none; integer createdAt a float"},
        {round_trip<AlbumEntry>(R"({"id":"x","createdAt":null})", false), "error: invalid type: null, expected f64",
         "null createdAt refused"},
        {round_trip<AlbumEntry>(R"({"id":"x","createdAt":"1"})", false), "error: invalid type: string", "string createdAt"},
        {round_trip<AlbumEntry>(R"({"created_at":3})", false), R"({"createdAt":0.0,"id":"","name":"","photos":[]})",
         "names match exactly: created_at is another key"},
        {round_trip<AlbumEntry>(R"(["x","Trip"])", false), R"({"createdAt":0.0,"id":"x","name":"Trip","photos":[]})",
         "array of two strings: id and name"},
        {round_trip<AlbumsData>(R"({"albums":[{"id":"a"},{"id":7}]})", false), "error: invalid type: integer `7`",
         "one bad album fails the whole list"},
        {round_trip<CloseBehavior>("{}", true),
         R"({"close_action_prompted":false,"minimize_on_close":false,"show_tray_icon":false})", "empty file: all false"},
        {round_trip<CloseBehavior>(" [true] \n", true),
         R"({"close_action_prompted":false,"minimize_on_close":true,"show_tray_icon":false})",
         "array with one element"},
        {round_trip<CloseBehavior>(R"({"show_tray_icon":1})", true), "error: invalid type: integer `1`, expected a boolean",
         "flags are strict"},
        {round_trip<CloseBehavior>(R"({"show_tray_icon":true,"show_tray_icon":false})", true),
         "error: duplicate field `show_tray_icon` at line 1 column", "a member named twice in a file"},
        {round_trip<CloseBehavior>(R"({} x)", true), "error: trailing characters at line 1 column", "trailing text"},
        {round_trip<UiSettings>(R"({"language":"en","photos_per_page":4294967295,"ai":{"x":1},"image_dirs":[]})", true),
         R"({"image_dirs":[],"language":"en","photos_per_page":4294967295,"theme":""})",
         "settings without theme; other config keys skipped"},
        {round_trip<UiSettings>(R"({"photos_per_page":-1})", true), "error: invalid value: integer `-1`, expected u32",
         "page size is unsigned"},
        {round_trip<SourceStatuses>(R"({"sources":{"/a":{"status":"old"},"/a":{"status":"new","total":3}}})", true),
         R"({"sources":{"/a":{"error":null,"indexed":0,"last_scan_at":null,"reachable":true,"status":"new","stopped_manually":false,)"
         R"("thumbnails":0,"total":3}}})",
         "a folder named twice keeps the later status"},
        {round_trip<SourceStatuses>(R"({"sources":{"/a":{"total":-3}}})", true), "error: invalid value: integer `-3`",
         "counts are non-negative"},
        {round_trip<SourceStatuses>(R"({"sources":{"/a":{"last_scan_at":null,"error":null}}})", true),
         R"({"sources":{"/a":{"error":null,"indexed":0,"last_scan_at":null,"reachable":true,"status":"","stopped_manually":false,)"
         R"("thumbnails":0,"total":0}}})",
         "null scan time and error read as absent"},
    });
}
