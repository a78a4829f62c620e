/*
 * Tests the lookup that turns a "latitude,longitude" text into a place name and a district. Small
 * JSON tables written here go through the real loaders, and a PlaceTableSet hands them to
 * reverse_geocode_gps, which answers from districts, from provinces with a nearby city, or from
 * countries. Separate tests cover the loaders' handling of damaged entries and the edge rules of
 * point_in_ring. The later tests also call reverse_geocode_gps without a table set, which uses the
 * tables built into the executable. Coordinates in the tables have longitude first, the GPS text
 * has latitude first.
 */
#include "core/places/reverse_geocoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>

namespace qm::core {

// Failures show the names rather than the bytes of the record.
void PrintTo(const PlaceNames& p, std::ostream* os) { *os << "{\"" << p.location << "\", \"" << p.location_district << "\"}"; }

namespace {

// A small world: two overlapping districts of one city and a city-level square around them,
// an entry with an exclave ring, a district with a hole that another district fills (and an
// island in a second hole), one province with a hole, two cities, one country.
constexpr std::string_view kDistricts = R"({"source":"test","districts":[
 {"n":"乙区","a":"100102","c":"甲市","p":"甲省","l":"d","b":[10,10,12,12],"r":[[[10,10],[12,10],[12,12],[10,12],[10,10]]]},
 {"n":"丙区","a":"100101","c":"甲市","p":"甲省","l":"d","b":[11,11,13,13],"r":[[[11,11],[13,11],[13,13],[11,13],[11,11]]]},
 {"n":"甲市","a":"1001","c":"甲市","p":"甲省","l":"c","b":[9,9,14,14],"r":[[[9,9],[14,9],[14,14],[9,14],[9,9]]]},
 {"n":"飞地区","a":"100103","c":"","p":"甲省","l":"d","b":[20,20,30,30],"r":[[[20,20],[22,20],[22,22],[20,22]],[[25,25],[26,25],[26,26],[25,26]]]},
 {"n":"围区","a":"100106","c":"乙市","p":"甲省","l":"d","b":[30,0,36,6],"r":[
   [[[30,0],[36,0],[36,6],[30,6],[30,0]],[[31,1],[32,1],[32,2],[31,2],[31,1]],[[33,3],[35,3],[35,5],[33,5],[33,3]]],
   [[[33.5,3.5],[34.5,3.5],[34.5,4.5],[33.5,4.5],[33.5,3.5]]]]},
 {"n":"飞地市","a":"1002","c":"飞地市","p":"甲省","l":"c","b":[31,1,32,2],"r":[[[[31,1],[32,1],[32,2],[31,2],[31,1]]]]},
 {"n":"断环","a":"100107","c":"乙市","l":"d","b":[37,0,39,2],"r":[[[[37,0],"x"],[[37,0],[39,0],[39,2],[37,2]]],[[[38,0],[38,1],[39,1]],[1,2]]]},
 {"n":"怪级","a":"100104","c":"甲市","l":"x","b":[40,40,41,41],"r":[[[40,40],[41,40],[41,41],[40,41]]]},
 {"n":"丁区","a":"100301","c":"戊市","l":"d","b":[70,0,72,2],"r":[[[70,0],[72,0],[72,2],[70,2],[70,0]]]},
 {"n":"戊区","a":"100302","c":"戊市","l":"d","b":[72.005,0,74,2],"r":[[[72.005,0],[74,0],[74,2],[72.005,2],[72.005,0]]]},
 {"n":"戊市","a":"1003","c":"戊市","l":"c","b":[69.9,-0.1,74.1,2.1],"r":[[[69.9,-0.1],[74.1,-0.1],[74.1,2.1],[69.9,2.1],[69.9,-0.1]]]},
 {"n":"己市","a":"100303","c":"己市","l":"c","b":[74.002,0,75,2],"r":[[[74.002,0],[75,0],[75,2],[74.002,2],[74.002,0]]]},
 {"n":"","a":"1","b":[0,0,1,1],"r":[[[0,0],[1,0],[1,1]]]},
 {"n":"短环","a":"2","b":[0,0,1,1],"r":[[[0,0],[1,0]]]},
 {"n":"坏点","a":"100105","c":"坏市","l":"c","b":[50,50,51,"x"],"r":[[[50,50],[51,50],"bad",[51,51],[50,51]]]},
 7
]})";
// The first two cities share one position and differ only in country, so the answer 近城 also shows
// that the foreign one is passed over. The last entry has a number for a name. Two of the four are
// left after loading.
constexpr std::string_view kCities = R"([
 {"name":"近城","lat":60.5,"lon":60.5,"country":"CN"},
 {"name":"外城","lat":60.5,"lon":60.5,"country":"JP"},
 {"name":"远城","lat":10,"lon":100,"country":"CN"},
 {"name":7,"lat":60.5,"lon":60.5,"country":"CN"}
])";
// The first province has a hole from 64 to 66 both ways, the second has no name_zh and falls back
// to name. The last two cannot be used: one has a point with a single number, the other is a line
// without an area.
constexpr std::string_view kProvinces = R"({"type":"FeatureCollection","features":[
 {"type":"Feature","properties":{"name_zh":"丁省","name":"Ding"},"geometry":{"type":"Polygon","coordinates":[
   [[60,60],[70,60],[70,70],[60,70],[60,60]],[[64,64],[66,64],[66,66],[64,66],[64,64]]]}},
 {"type":"Feature","properties":{"name":"OnlyName"},"geometry":{"type":"MultiPolygon","coordinates":[
   [[[80,80],[81,80],[81,81],[80,81],[80,80]]]]}},
 {"type":"Feature","properties":{"name_zh":"坏省"},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1]]]}},
 {"type":"Feature","properties":{"name_zh":"线省"},"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}
]})";
// This ring does not repeat its first point at the end, unlike the province rings, so the lookup
// must join the last point to the first by itself.
constexpr std::string_view kCountries = R"({"type":"FeatureCollection","features":[
 {"type":"Feature","properties":{"name":"Wideland"},"geometry":{"type":"Polygon","coordinates":[[[-50,-50],[-40,-50],[-40,-40],[-50,-40]]]}}
]})";

// Each accessor parses its table on the first call and keeps it until the program ends.
// Initialization of a function's static is thread-safe, and the returned reference stays valid for
// later lookups. Lookups receive the accessors rather than the tables.
const std::vector<DistrictEntry>& test_districts() {
    static const auto t = load_china_districts(kDistricts);
    return t;
}
const std::vector<CityPoint>& test_cities() {
    static const auto t = load_cities(kCities);
    return t;
}
const std::vector<BoundaryFeature>& test_provinces() {
    static const auto t = load_geojson_boundaries(kProvinces, "name_zh", "name");
    return t;
}
const std::vector<BoundaryFeature>& test_countries() {
    static const auto t = load_geojson_boundaries(kCountries, "name", "name");
    return t;
}
const PlaceTableSet kTest{&test_districts, &test_cities, &test_provinces, &test_countries};

TEST(PlaceTables, LoadersKeepUsableEntriesOnly) {
    const auto& d = test_districts();
    // Of 16 items, the one with an empty name, the one with a two-point ring and the bare 7 are
    // gone. An entry with an unknown level is kept and simply never matches a point.
    ASSERT_EQ(d.size(), 13u);  // unnamed and short-ring entries dropped; the bad point is dropped from its ring
    EXPECT_EQ(d[0].code, "1001");   // sorted by code, then name
    // Codes sort as text: 100101 follows 1001 directly. Sorted as numbers, 1002 would come second.
    EXPECT_EQ(d[1].name, "丙区");
    EXPECT_EQ(d[2].name, "乙区");
    // Gives a pointer into the table, or null when the name is missing, so each use below is
    // preceded by an ASSERT_NE.
    const auto named = [&d](std::string_view name) {
        const auto it = std::find_if(d.begin(), d.end(), [name](const auto& e) { return e.name == name; });
        return it == d.end() ? nullptr : &*it;
    };
    ASSERT_NE(named("坏点"), nullptr);
    // Five items are listed in the ring and one of them is the text "bad", which leaves four
    // points.
    EXPECT_EQ(named("坏点")->polygons.at(0).rings.at(0).size(), 4u);
    EXPECT_EQ(named("坏点")->bbox[3], 0.0);  // a non-number in the box reads as 0
    ASSERT_NE(named("围区"), nullptr);
    // The list of this entry is nested one level deeper than the flat rings of its neighbours: its
    // first polygon is an outline with two holes, its second the island.
    ASSERT_EQ(named("围区")->polygons.size(), 2u);
    EXPECT_EQ(named("围区")->polygons[0].rings.size(), 3u);  // the outline and its two holes
    // A polygon whose outline is unusable goes with its holes; an unusable hole goes alone.
    ASSERT_NE(named("断环"), nullptr);
    // The first outline has a single usable point, so that polygon goes, together with its sound
    // four-point hole. The second outline has three points and stays, while its hole [1,2]
    // contains no point at all.
    ASSERT_EQ(named("断环")->polygons.size(), 1u);
    EXPECT_EQ(named("断环")->polygons[0].rings.size(), 1u);
    EXPECT_EQ(named("断环")->polygons[0].rings[0].size(), 3u);
    EXPECT_EQ(test_cities().size(), 2u);
    ASSERT_EQ(test_provinces().size(), 2u);
    EXPECT_EQ(test_provinces()[0].name, "丁省");
    EXPECT_EQ(test_provinces()[1].name, "OnlyName");
    // The GeoJSON text has no box, so this one is worked out from the points: least longitude and
    // latitude, then the greatest.
    EXPECT_EQ(test_provinces()[0].bbox, (std::array<double, 4>{60, 60, 70, 70}));
}

// Broken JSON and valid JSON of the wrong shape end alike, in an empty table and without an
// exception. The shapes tried are a missing list, an array in place of an object and a number in
// place of the features.
TEST(PlaceTables, UnreadableTextGivesEmptyTables) {
    EXPECT_TRUE(load_china_districts("{not json").empty());
    EXPECT_TRUE(load_china_districts(R"({"source":"x"})").empty());
    EXPECT_TRUE(load_china_districts("[]").empty());
    EXPECT_TRUE(load_cities("[1,").empty());
    EXPECT_TRUE(load_cities(R"({"name":"x"})").empty());
    EXPECT_TRUE(load_geojson_boundaries("", "name", "name").empty());
    EXPECT_TRUE(load_geojson_boundaries(R"({"features":3})", "name", "name").empty());
}

TEST(ReverseGeocoder, NamesPointsOfTheSmallWorld) {
    // In "11.5,10.5" the latitude is 11.5 and the longitude 10.5. That point is inside 乙区, which
    // spans 10 to 12 both ways, but west of 丙区, which starts at longitude 11.
    struct Case {
        std::optional<std::string_view> gps;
        PlaceNames want;
        const char* why;
    };
    // Near a border the distances decide, with 0.001 degrees being about 0.11 km here. 丁区 ends at
    // longitude 72 and 戊区 starts at 72.005, so 72.002 is 0.22 km from the first and 0.33 km from
    // the second. At 74.004 the point is inside both 己市 and 戊市 and only 0.44 km from 戊区, yet 己市
    // wins. For the province rows, 60.6,60.6 is roughly 12 km from 近城, while 69,69 is more than
    // 900 km away.
    const Case cases[] = {
        {std::nullopt, {}, "no text"},
        {"", {}, "empty text"},
        {"11.5", {}, "no comma"},
        {"x,11.5", {}, "latitude not a number"},
        {"11.5,", {}, "no longitude"},
        {"11.5, 11.5", {}, "space after the comma"},
        {" 11.5,11.5", {}, "leading space"},
        {"nan,11.5", {}, "NaN"},
        {"11.5,11.5", {"甲市", "丙区"}, "two districts overlap: the smaller code (100101) wins"},
        {"11.5,10.5", {"甲市", "乙区"}, "one district"},
        {"12.5,12.5", {"甲市", "丙区"}, "only the second district"},
        {"13.5,13.5,30", {"甲市", ""}, "city-level entry; an altitude is ignored"},
        {"12.5,11", {"甲市", "丙区"}, "on the box edge (and the left ring edge) of 丙区"},
        {"25.5,25.5", {"飞地区", "飞地区"}, "exclave ring; empty city gives the own name"},
        {"1.5,31.5", {"飞地市", ""}, "in the hole of 围区: the enclave that fills it"},
        {"0.5,30.5", {"乙市", "围区"}, "围区 around its hole"},
        {"4,34.6", {"", ""}, "in 围区's second hole, which no unit fills"},
        {"4,34", {"乙市", "围区"}, "on the island in that hole"},
        {"1.5,38.5", {}, "a hole whose outline was unusable names nothing"},
        {"40.5,40.5", {}, "an unknown level never matches"},
        {"60.6,60.6", {"近城", ""}, "province, a CN city within 80 km"},
        {"69,69", {"丁省", ""}, "province, no city near"},
        {"65,65", {}, "in the province's hole, in no country"},
        {"80.5,80.5", {"OnlyName", ""}, "fallback name key"},
        {"-45,-45", {"Wideland", ""}, "country"},
        {"0,0", {}, "nothing covers it"},
        {"inf,10", {}, "non-finite"},
        {"91,10", {}, "latitude off the globe"},
        {"10,181", {}, "longitude off the globe"},
        {"1e1,1.05e1", {"甲市", "乙区"}, "exponent form"},
        {"+11.5,+10.5", {"甲市", "乙区"}, "explicit plus signs"},
        {"+-11.5,10.5", {}, "two signs"},
        // Slivers between thinned outlines (a station on a border): the nearest district within 1 km.
        {"1,72.002", {"戊市", "丁区"}, "in the city's outline, 0.22 km from 丁区 and 0.33 km from 戊区"},
        {"1,72.004", {"戊市", "戊区"}, "nearer 戊区"},
        {"2.005,71", {"戊市", "丁区"}, "0.55 km beyond 丁区's edge, still in the city"},
        {"2.05,71", {"戊市", ""}, "5.5 km from every district: the city alone"},
        {"1,74.004", {"己市", ""}, "a county-level city of its own is never taken for its neighbour"},
        {"1,74.001", {"戊市", "戊区"}, "between 戊区 and 己市, in 戊市's outline"},
        {"22.005,21", {"飞地区", "飞地区"}, "outside every outline (a shore): the nearest district"},
        {"22.05,21", {}, "5.5 km off: nothing"},
    };
    for (const auto& c : cases) {
        // Adds the row's reason to a failure message, since the rows share one assertion.
        SCOPED_TRACE(c.why);
        auto got = reverse_geocode_gps(c.gps, kTest);
        EXPECT_EQ(got, c.want);
    }
}

TEST(ReverseGeocoder, RayCastingBoundaryRules) {
    // Four points without a closing one; the edge from the last to the first is implied. For the
    // point (1, 1) the left edge crosses at 0 and does not count, the right edge crosses at 2 and
    // flips once, so the point is inside.
    const Ring square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    EXPECT_TRUE(point_in_ring(square, 1, 1));
    EXPECT_FALSE(point_in_ring(square, 3, 1));
    EXPECT_TRUE(point_in_ring(square, 0, 1));    // on the left edge: x < xc flips once
    EXPECT_FALSE(point_in_ring(square, 2, 1));   // on the right edge: exactly xc does not flip
    EXPECT_TRUE(point_in_ring(square, 1, 0));    // the bottom edge counts as below the point
    // The top edge is out while the bottom edge is in, as right is out and left is in. Two squares
    // that share an edge therefore never both claim a point on it.
    EXPECT_FALSE(point_in_ring(square, 1, 2));
    // Two points enclose no area, so even a point on the line between them is outside.
    EXPECT_FALSE(point_in_ring(Ring{{0, 0}, {1, 1}}, 0.5, 0.5));
}

// The tables built into the executable, at places whose names are known: city centres, small
// islands and districts, an enclave, shores abroad, and the open sea, which nothing names.
TEST(ReverseGeocoder, EmbeddedTablesNameKnownPlaces) {
    // Stops here if the district text is missing from the executable, instead of failing row after
    // row below.
    ASSERT_FALSE(embedded_districts_text().empty());
    struct Row {
        const char* place;  // in English
        const char* gps;
        PlaceNames want;    // as the library stores them
    };
    // What fills the two names depends on the table that answers. A district gives its city and
    // itself, a city-level unit such as 台北市 gives an empty district, a place abroad gives the
    // country name alone, and the open sea gives two empty names. The sea rows also check that the
    // search for a nearby district does not reach far from shore.
    const Row rows[] = {
        {"Tiananmen, Beijing", "39.9075,116.3972", {"北京市", "东城区"}},
        {"Shunyi, Beijing", "40.13,116.65", {"北京市", "顺义区"}},
        {"People's Square, Shanghai", "31.2304,121.4737", {"上海市", "黄浦区"}},
        {"Ancient Culture Street, Tianjin", "39.1422,117.1925", {"天津市", "南开区"}},
        {"Jiefangbei, Chongqing", "29.5577,106.5770", {"重庆市", "渝中区"}},
        {"Canton Tower, Guangzhou", "23.1065,113.3245", {"广州市", "海珠区"}},
        {"Futian, Shenzhen", "22.5431,114.0579", {"深圳市", "福田区"}},
        {"Wuhou Shrine, Chengdu", "30.6463,104.0477", {"成都市", "武侯区"}},
        {"Big Wild Goose Pagoda, Xi'an", "34.2192,108.9642", {"西安市", "雁塔区"}},
        {"West Lake, Hangzhou", "30.2500,120.1500", {"杭州市", "西湖区"}},
        {"Yellow Crane Tower, Wuhan", "30.5446,114.3022", {"武汉市", "武昌区"}},
        {"Potala Palace, Lhasa", "29.6578,91.1169", {"拉萨市", "城关区"}},
        {"Central Street, Harbin", "45.7772,126.6175", {"哈尔滨市", "道里区"}},
        {"Green Lake, Kunming", "25.0453,102.7036", {"昆明市", "五华区"}},
        {"Yalong Bay, Sanya", "18.2300,109.6400", {"三亚市", "吉阳区"}},
        {"May Fourth Square, Qingdao", "36.0620,120.3840", {"青岛市", "市南区"}},
        {"Gulangyu, Xiamen", "24.4467,118.0667", {"厦门市", "思明区"}},
        {"Ruins of St. Paul's, Macau", "22.1975,113.5409", {"澳门特别行政区", "花王堂区"}},
        {"Cotai, Macau", "22.1450,113.5650", {"澳门特别行政区", "路凼填海区"}},
        {"Central, Hong Kong", "22.2820,114.1580", {"香港特别行政区", "中西区"}},
        {"Taipei 101", "25.0340,121.5645", {"台北市", ""}},
        {"Chiayi City, an enclave of Chiayi County", "23.4801,120.4491", {"嘉义市", ""}},
        {"Taibao, Chiayi County", "23.4594,120.3328", {"嘉义县", ""}},
        {"Nantou County", "23.9,120.9", {"南投县", ""}},
        // City centres and stations on a district border, and districts by today's map.
        {"Wulin Square, Hangzhou (下城区 until 2021)", "30.2741,120.1551", {"杭州市", "拱墅区"}},
        {"Tianfu Square, Chengdu", "30.657,104.066", {"成都市", "青羊区"}},
        {"Beijing South Railway Station", "39.8652,116.3786", {"北京市", "丰台区"}},
        {"Luohu Railway Station, Shenzhen", "22.5316,114.1173", {"深圳市", "罗湖区"}},
        {"Capital Airport Terminal 3, Beijing", "40.0517,116.6100", {"北京市", "顺义区"}},
        {"Hangzhou East station (江干区 until 2021)", "30.2907,120.2126", {"杭州市", "上城区"}},
        {"Laiwu (a city of its own until 2019)", "36.2140,117.6770", {"济南市", "莱芜区"}},
        {"Tokyo Station", "35.6812,139.7671", {"Japan", ""}},
        {"Raffles Place, Singapore", "1.2840,103.8515", {"Singapore", ""}},
        {"Orchard Road, Singapore", "1.3048,103.8318", {"Singapore", ""}},
        {"Wall Street, Manhattan", "40.7060,-74.0088", {"United States of America", ""}},
        {"Times Square, Manhattan", "40.7580,-73.9855", {"United States of America", ""}},
        {"Borough Hall, Brooklyn", "40.6928,-73.9903", {"United States of America", ""}},
        {"Sultanahmet, Istanbul (Europe)", "41.0086,28.9802", {"Turkey", ""}},
        {"Üsküdar, Istanbul (Asia)", "41.0255,29.0153", {"Turkey", ""}},
        {"Kadıköy, Istanbul (Asia)", "40.9870,29.0370", {"Turkey", ""}},
        {"Paris", "48.8566,2.3522", {"France", ""}},
        {"London", "51.5074,-0.1278", {"United Kingdom", ""}},
        {"Town Hall, Sydney", "-33.8732,151.2061", {"Australia", ""}},
        {"Copacabana, Rio de Janeiro", "-22.9711,-43.1822", {"Brazil", ""}},
        {"Gulf of Guinea", "0,0", {}},
        {"North Atlantic", "35,-40", {}},
        {"North Pacific", "30,-150", {}},
        {"Indian Ocean", "-20,80", {}},
        {"Bohai Sea", "38.5,120.0", {}},
        {"Taiwan Strait", "24.5,119.5", {}},
        {"South China Sea", "15,115", {}},
    };
    // No table set is passed, so the built-in tables answer. EXPECT_EQ lets the loop go on, so one
    // run lists every row that is wrong.
    for (const auto& r : rows) EXPECT_EQ(reverse_geocode_gps(r.gps), r.want) << r.place << " " << r.gps;
}

// Boundary tables split a land that spans the antimeridian into a part closed at +180 and a
// part opened at -180; both longitudes name the one meridian.
constexpr std::string_view kSplitCountry = R"({"type":"FeatureCollection","features":[
 {"type":"Feature","properties":{"name":"Splitland"},"geometry":{"type":"MultiPolygon","coordinates":[
   [[[170,60],[180,60],[180,70],[170,70],[170,60]]],[[[-180,60],[-170,60],[-170,70],[-180,70],[-180,60]]]]}}
]})";
const std::vector<BoundaryFeature>& split_countries() {
    static const auto t = load_geojson_boundaries(kSplitCountry, "name", "name");
    return t;
}
// Empty tables take districts and provinces out of the lookup, so the answers in the next test
// come from the country table.
const std::vector<DistrictEntry>& no_districts() {
    static const std::vector<DistrictEntry> t;
    return t;
}
const std::vector<BoundaryFeature>& no_provinces() {
    static const std::vector<BoundaryFeature> t;
    return t;
}

TEST(ReverseGeocoder, TheAntimeridianIsOneMeridian) {
    const PlaceTableSet split{&no_districts, &test_cities, &no_provinces, &split_countries};
    // Longitude 180 lies on the right edge of the first part, which by the ring rules above is
    // outside. Read as -180 it lies on the left edge of the second part, which is inside, so both
    // spellings must be tried or brought to one form. The last row is at latitude 75, above the
    // land's top at 70.
    const struct {
        const char* gps;
        const char* want;
    } cases[] = {
        {"65,179.5", "Splitland"}, {"65,180", "Splitland"}, {"65,-180", "Splitland"}, {"65,-179.5", "Splitland"},
        {"75,180", ""},  // north of the land
    };
    // Only the location is compared, because a country answer has no district.
    for (const auto& c : cases) EXPECT_EQ(reverse_geocode_gps(c.gps, split).location, c.want) << c.gps;
    // The shipped countries: Chukotka and Wrangel Island lie across 180 degrees.
    for (const char* gps : {"67,180", "67,-180", "71.2,180", "71.2,-180"})
        EXPECT_EQ(reverse_geocode_gps(gps).location, "Russia") << gps;
}

TEST(ReverseGeocoder, ConcurrentFirstUseSeesOneTable) {
    std::vector<std::thread> threads;
    // The vector has its full size before a thread starts. Each thread writes only the slot of its
    // own index, captured by value, so the results need no lock.
    std::vector<PlaceNames> got(8);
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&got, i] { got[i] = reverse_geocode_gps("39.92,116.41"); });
    }
    // The joins must come before the comparison: they guarantee that every slot has been written
    // and can be read here.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    // Eight equal but empty answers would pass the loop above, so one of them is also checked
    // against the known city.
    EXPECT_EQ(got[0].location, "北京市");
}

}  // namespace
}  // namespace qm::core
