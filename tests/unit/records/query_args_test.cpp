/*
 * Checks how search queries, smart album rules, sort words and dedup intents are read from JSON,
 * and how rules are written. Each input is read and then rendered back to text, or to a string
 * starting with "error: ", so one string comparison covers both success and failure. Queries, sort
 * words and intents are first parsed into a generic JSON value and converted from there, while
 * rules are read straight from text. The two routes can differ in what they detect and report,
 * which is why similar inputs appear under both.
 */
#include "records/query_args.hpp"

#include "unit/records/read_case.hpp"
#include "unit/records/render_case.hpp"

namespace json = qm::json;

namespace {

// Goes through a JSON value, so the converter sees a finished tree and not the characters. An
// array that is too long is therefore reported as an invalid length here, where a reader working
// on text stops with trailing characters.
std::string query(std::string_view text) { return outcome(qm::composite_query_from_value(value_of(text))); }
// Reads the text directly, so this is the route for cases that depend on the text itself: repeated
// keys, characters after the end, and the line and column of an error.
std::string rule(std::string_view text) { return outcome(qm::parse_smart_album_rule(text)); }

// T is the sort field or the sort direction. The result has three outcomes to keep apart: an
// error, a valid input that names no choice, and a chosen word.
template <class T>
std::string sort_outcome(const qm::Result<std::optional<T>>& r) {
    // This tests the Result and not the optional inside it: a null input is a success and must get
    // past this line.
    if (!r) return "error: " + r.error().message;
    // Passes on the optional itself, so an empty one is written as null and a set one as its
    // quoted word. Unwrapping it once more would break the null case.
    return json::to_text(*r);
}

}  // namespace

// A query may omit both members, so {} and [] are valid, but a rule must have conditions, and null
// does not count as a list there. A rule's match_all falls back to true. In array form the order
// is semantic, filters for a query and conditions, match_all for a rule, so [[]] is a rule with no
// conditions and not an empty array.
TEST(QueryArgs, CompositeQueryAndRules) {
    // A condition's type decides which other keys count, and it may come after them, as in
    // {"days":30,"type":"relative_date"}. Keys of other kinds are skipped, even when repeated, but
    // a repeated key of the kind itself is an error. Counting keys is not enough: date_range with
    // start and until has two keys, as the kind does, yet still lacks end. One bad condition fails
    // the whole input. In the last case -1 fills columns 38 and 39 of the text, so the reported
    // column 40 is the brace that closes the condition.
    expect_reads({
        {query("{}"), R"({"semantic":null,"filters":[]})", "empty object: no text, no filters"},
        {query("[]"), R"({"semantic":null,"filters":[]})", "empty array reads the same"},
        {query(R"({"semantic":null})"), R"({"semantic":null,"filters":[]})", "null semantic is none"},
        {query(R"(["cat",[{"type":"favorite"}]])"), R"({"semantic":"cat","filters":[{"type":"favorite"}]})",
         "array form"},
        {query(R"(["cat",[],1])"), "error: invalid length", "more than two elements"},
        {query(R"({"semantic":3})"), "error: invalid type: integer `3`, expected a string", "semantic must be text"},
        {query(R"("cat")"), "error: invalid type: string \"cat\", expected struct CompositeQuery", "neither object nor array"},
        {query(R"({"filters":[{"days":30,"type":"relative_date"},{"type":"color","r":255,"g":0,"b":7,"tolerance":12}]})"),
         R"({"semantic":null,"filters":[{"type":"relative_date","days":30},{"type":"color","r":255,"g":0,"b":7,"tolerance":12.0}]})",
         "the kind word may stand anywhere; conditions keep their order"},
        {query(R"({"filters":[{"type":"date_range","start":"2024-01-01","end":"2024-02-01"},{"type":"year","year":2024},)"
               R"({"type":"month","year":2024,"month":5},{"type":"location","keyword":"杭州"},{"type":"camera","model":"X"},)"
               R"({"type":"tag","name":"cat"},{"type":"rating_min","value":4}]})"),
         R"({"semantic":null,"filters":[{"type":"date_range","start":"2024-01-01","end":"2024-02-01"},)"
         R"({"type":"year","year":2024},{"type":"month","year":2024,"month":5},{"type":"location","keyword":"杭州"},)"
         R"({"type":"camera","model":"X"},{"type":"tag","name":"cat"},{"type":"rating_min","value":4}]})",
         "every kind with its fields"},
        {query(R"({"filters":[{"type":"Favorite"}]})"),
         "error: unknown variant `Favorite`, expected one of `date_range`, `year`, `month`, `relative_date`, "
         "`location`, `camera`, `tag`, `rating_min`, `favorite`, `color`",
         "kind words are exact"},
        {query(R"({"filters":[{"days":3}]})"), "error: missing field `type`", "a condition without type"},
        {query(R"({"filters":[{"type":"year"}]})"), "error: missing field `year`", "a missing field of the kind"},
        {query(R"({"filters":[{"type":"tag","name":"a"},{"type":"color","r":256,"g":0,"b":0,"tolerance":1}]})"),
         "error: invalid value: integer `256`, expected u8", "one bad condition fails the query"},
        {query(R"({"filters":[{"type":"tag","name":"a","year":"x"}]})"), R"({"semantic":null,"filters":[{"type":"tag","name":"a"}]})",
         "keys of other kinds are skipped"},
        {query(R"({"filters":[{"type":7}]})"), "error: invalid type: integer `7`", "a type that is no word"},
        // The usual form of a call, text and filters both given: read alike, its errors the same.
        {query(R"({"semantic":"cat","filters":[{"type":"camera","model":"X"},{"end":"2024-03-31","start":"2024-01-01","type":"date_range"},{"type":"favorite","x":1}]})"),
         R"({"semantic":"cat","filters":[{"type":"camera","model":"X"},{"type":"date_range","start":"2024-01-01","end":"2024-03-31"},{"type":"favorite"}]})",
         "text and filters"},
        {query(R"({"semantic":null,"filters":[{"type":"tag","name":"a","year":"x"}]})"),
         R"({"semantic":null,"filters":[{"type":"tag","name":"a"}]})", "no text, a key of another kind skipped"},
        {query(R"({"semantic":"cat","filters":[{"type":"year"}]})"), "error: missing field `year`", "a kind's field missing"},
        {query(R"({"semantic":"cat","filters":[{"type":"tag","name":"a"},{"type":"color","r":256,"g":0,"b":0,"tolerance":1}]})"),
         "error: invalid value: integer `256`, expected u8", "a bad condition after a good one"},
        {query(R"({"semantic":"cat","filters":[{"type":"Favorite"}]})"),
         "error: unknown variant `Favorite`, expected one of `date_range`, `year`, `month`, `relative_date`, "
         "`location`, `camera`, `tag`, `rating_min`, `favorite`, `color`",
         "an unknown kind"},
        {query(R"({"semantic":"cat","filters":[{"name":"a"}]})"), "error: missing field `type`", "no kind word"},
        {query(R"({"semantic":"cat","filters":[{"type":"camera","model":3}]})"),
         "error: invalid type: integer `3`, expected a string", "a text field given a number"},
        {query(R"({"semantic":"cat","filters":[{"type":"date_range","start":"2024-01-01","until":"2024-02-01"}]})"),
         "error: missing field `end`", "as many keys as the kind's fields, one of them not the kind's"},
        {query(R"({"semantic":"cat","filters":[{"type":"date_range","start":"2024-01-01"}]})"),
         "error: missing field `end`", "a text field missing"},
        {query(R"({"semantic":"cat","filters":[{"type":"location","keyword":null}]})"),
         "error: invalid type: null, expected a string", "a text field given null"},
        {query(R"({"semantic":"cat","filters":{}})"), "error: invalid type: map, expected a sequence", "filters not a list"},
        {query(R"({"semantic":"cat","filters":[],"more":1})"), R"({"semantic":"cat","filters":[]})", "another key skipped"},
        {rule(R"({"conditions":[{"type":"relative_date","days":30}],"match_all":true})"),
         R"({"conditions":[{"type":"relative_date","days":30}],"match_all":true})", "a preset rule reads and writes back"},
        {rule(R"({"match_all":false,"conditions":[{"days":30,"type":"relative_date"}]})"),
         R"({"conditions":[{"type":"relative_date","days":30}],"match_all":false})", "members in any order"},
        {rule(R"({"conditions":[]})"), R"({"conditions":[],"match_all":true})", "match_all defaults to true"},
        {rule(R"([[],false])"), R"({"conditions":[],"match_all":false})", "array form"},
        {rule(R"([[]])"), R"({"conditions":[],"match_all":true})", "array form without match_all"},
        {rule(R"({"match_all":false})"), "error: missing field `conditions`", "conditions required"},
        {rule(R"({"conditions":null})"), "error: invalid type: null, expected a sequence", "null conditions"},
        {rule(R"({"conditions":[],"conditions":[]})"), "error: duplicate field `conditions`", "repeated key in text"},
        {rule(R"({"conditions":[{"type":"tag","name":"a","name":"b"}]})"), "error: duplicate field `name`",
         "repeated field of a condition in text"},
        {rule(R"({"conditions":[{"type":"tag","name":"a","year":1,"year":2}]})"),
         R"({"conditions":[{"type":"tag","name":"a"}],"match_all":true})", "a repeated key of another kind is skipped"},
        {rule(R"({"conditions":[{"type":"tag","type":"year","name":"a"}]})"), "error: duplicate field `type`",
         "repeated kind word"},
        {rule(R"({"conditions":[]} [])"), "error: trailing characters", "text after the rule"},
        {rule(R"({"conditions":[{"type":"color","r":1,"g":2,"b":3,"tolerance":"x"}]})"),
         "error: invalid type: string \"x\", expected f64", "tolerance is a number"},
        {rule(R"({"conditions":[{"type":"year","year":-1}]})"),
         "error: invalid value: integer `-1`, expected u32 at line 1 column 40", "a field error in text keeps its place"},
    });
}

// The same rule has two renderings that differ in key order, so their texts can't be compared with
// each other. Conditions keep their list order in both, since only the keys inside an object are
// affected.
TEST(QueryArgs, ConditionValueSortsItsKeys) {
    qm::SmartAlbumRule r{{qm::ColorCondition{1, 2, 3, 0.5}, qm::FavoriteCondition{}}, false};
    // Through a JSON value the keys come out in alphabetical order: b, g, r, tolerance, type. The
    // type therefore ends up last in the color condition.
    EXPECT_EQ(json::dump(json::to_value(r)),
              R"({"conditions":[{"b":3,"g":2,"r":1,"tolerance":0.5,"type":"color"},{"type":"favorite"}],"match_all":false})");
    // Written directly, a condition starts with its type and then has its fields in a fixed order:
    // r, g, b, tolerance.
    EXPECT_EQ(qm::smart_album_rule_text(r),
              R"({"conditions":[{"type":"color","r":1,"g":2,"b":3,"tolerance":0.5},{"type":"favorite"}],"match_all":false})");
}

// Sort words are matched exactly, case included, and null means that no choice was given. An
// unknown word is an error that lists the accepted ones, and does not fall back to null.
TEST(QueryArgs, SortWordsAndIntents) {
    using qm::sort_dir_from_value, qm::sort_field_from_value;
    // A word may also be given as an object with that word as its one key and null as its value.
    // With no key or two keys there is no single word to take, so both are rejected as a map.
    // Intents in array form run group_type, keep, delete, and all three are required:
    // ["similar",[],["/c"]] keeps nothing and deletes /c, while ["exact",[]] fails with length 2.
    // Empty lists are valid, but a missing list is not.
    expect_reads({
        {sort_outcome(sort_field_from_value(value_of(R"("rating")"))), R"("rating")", "a word"},
        {sort_outcome(sort_field_from_value(value_of(R"({"rating":null})"))), R"("rating")", "single-key object"},
        {sort_outcome(sort_field_from_value(value_of("null"))), "null", "null is none"},
        {sort_outcome(sort_field_from_value(value_of(R"("Rating")"))),
         "error: unknown variant `Rating`, expected one of `datetime`, `dimensions`, `path`, `rating`, `name`", "exact words"},
        {sort_outcome(sort_field_from_value(value_of(R"({"rating":1})"))), "error: invalid type: integer `1`",
         "a variant carries no data"},
        {sort_outcome(sort_field_from_value(value_of(R"({})"))), "error: invalid type: map", "object without key"},
        {sort_outcome(sort_field_from_value(value_of(R"({"path":null,"rating":null})"))), "error: invalid type: map",
         "object with two keys"},
        {sort_outcome(sort_field_from_value(value_of("3"))), "error: invalid type: integer `3`, expected enum SortField",
         "a number"},
        {sort_outcome(sort_dir_from_value(value_of(R"("asc")"))), R"("asc")", "direction"},
        {sort_outcome(sort_dir_from_value(value_of(R"(["asc"])"))), "error: invalid type: sequence", "an array"},
        {sort_outcome(sort_dir_from_value(value_of(R"("up")"))), "error: unknown variant `up`, expected `desc` or `asc`",
         "unknown direction"},
        {outcome(qm::dedup_intents_from_value(value_of(R"([{"group_type":"exact","keep":["/a"],"delete":["/b"]},)"
                                                       R"(["similar",[],["/c"]]])"))),
         R"([{"group_type":"exact","keep":["/a"],"delete":["/b"]},{"group_type":"similar","keep":[],"delete":["/c"]}])",
         "intents as objects and arrays"},
        {outcome(qm::dedup_intents_from_value(value_of(R"([{"group_type":"exact","keep":"/a","delete":[]}])"))),
         "error: invalid type: string \"/a\", expected a sequence", "keep as a single string fails all intents"},
        {outcome(qm::dedup_intents_from_value(value_of(R"([["exact",[]]])"))), "error: invalid length 2",
         "array form needs all three"},
        {outcome(qm::dedup_intents_from_value(value_of(R"([{"group_type":"exact","keep":[]}])"))),
         "error: missing field `delete`", "delete required"},
    });
}
