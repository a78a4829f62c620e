// The library data sync commands through the dispatcher, on a fresh database or none at all.
#include "app/ipc/library_sync_ipc.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "records/json_writer.hpp"
#include "unit/db/db_fixture.hpp"
#include "common/thread_executors.hpp"

using nlohmann::json;
using qm::app::Dispatcher;
using qm_test::thread_executors;

namespace {

// The sink may be called on whatever thread runs the command, so the list is guarded by the mutex
// both when it is written and when it is taken.
struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;  // "name payload"
    // The returned function holds this, so the Events object must stay in place and outlive the
    // dispatcher it was registered with.
    qm::app::SyncEventSink sink() {
        return [this](std::string_view name, const json& payload) {
            std::lock_guard lock(mutex);
            seen.push_back(std::string(name) + " " + qm::json::dump(payload));
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Hands the list over and leaves an empty one behind, so the next take shows just what was
        // emitted since.
        return std::exchange(seen, {});
    }
};

// "ok <compact JSON>" or "error <text>".
std::string answer(Dispatcher& d, const std::string& command, const std::string& args) {
    auto r = d.call(command, json::parse(args));
    return r ? "ok " + r->str() : "error " + r.error().message;
}

constexpr const char* kGetters[] = {"sync_get_tags", "sync_get_favorites", "sync_get_rotations", "sync_get_albums",
                                    "sync_get_classification_tags"};

}  // namespace

TEST(LibrarySyncIpc, BeforeTheDatabaseOpensEveryCommandSaysSoButBadDataComesFirst) {
    Events events;
    Dispatcher d(nullptr, thread_executors());
    qm::app::register_library_sync_commands(d, [] { return static_cast<qm::db::LibraryDatabase*>(nullptr); }, events.sink());
    for (const char* getter : kGetters) EXPECT_EQ(answer(d, getter, "{}"), "error relational_db 未初始化") << getter;
    // Three answers in order: a missing data argument fails first, in the IPC layer; a payload of
    // the wrong kind fails next, while the record is read; {} reads as an empty record and so gets
    // as far as the missing database.
    for (const char* setter : {"sync_set_tags", "sync_set_favorites", "sync_set_rotations", "sync_set_albums"}) {
        EXPECT_EQ(answer(d, setter, R"({"data":{}})"), "error relational_db 未初始化") << setter;
        EXPECT_NE(answer(d, setter, R"({"data":7})").find("expected struct"), std::string::npos)
            << setter << ": an unreadable payload is answered before the database test";
        EXPECT_EQ(answer(d, setter, "{}").rfind("error invalid args `data` for command `", 0), 0u)
            << setter << ": a missing argument is the IPC layer's error";
    }
    EXPECT_TRUE(events.take().empty());
}

class LibrarySyncIpcTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        qm::app::register_library_sync_commands(d, [this] { return db.get(); }, events.sink());
    }
    std::string call(const std::string& command, const std::string& args = "{}") { return answer(d, command, args); }

    // Declared before d because members are destroyed in reverse order: the dispatcher, whose
    // commands were given the sink, goes first.
    Events events;
    Dispatcher d{nullptr, thread_executors()};
};

// What is stored is the service's (tests/unit/service/library); here the answers' and the
// events' forms.
TEST_F(LibrarySyncIpcTest, SettersEmitTheRecordReadAndGettersAnswerItsForm) {
    EXPECT_EQ(call("sync_get_tags"), R"(ok {"tags":{}})");
    EXPECT_EQ(call("sync_get_classification_tags"), "ok []");
    EXPECT_EQ(call("sync_set_tags", R"({"data":{"tags":{"/a":["猫","猫","dog"],"/b":[]},"extra":1}})"), "ok null");
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(bridge:sync-changed:tags {"tags":{"/a":["猫","猫","dog"],"/b":[]}})"})
        << "the record as read, not the raw value";
    // Three texts went in for /a and two come out: the store keeps 猫 once and answers the tags in
    // order, dog first, while the event above still had the repeat.
    EXPECT_EQ(call("sync_get_tags"), R"(ok {"tags":{"/a":["dog","猫"]}})");
    // The tags saved above came without an auto list, so they stay out of the classification
    // getter; just this row, with source 'auto', shows up there.
    exec("INSERT INTO tags (name, path, source) VALUES ('receipt', '/r', 'auto')");
    EXPECT_EQ(call("sync_get_classification_tags"), R"(ok ["receipt"])");

    struct Clear { const char* data; const char* why; };
    for (const Clear c : {Clear{"{}", "an empty object"}, Clear{R"({"tags":{}})", "an empty map"},
                          Clear{"[]", "an empty array"}}) {
        EXPECT_EQ(call("sync_set_tags", std::string(R"({"data":)") + c.data + "}"), "ok null") << c.why;
        EXPECT_EQ(events.take(), std::vector<std::string>{R"(bridge:sync-changed:tags {"tags":{}})"}) << c.why;
    }

    EXPECT_EQ(call("sync_get_favorites"), R"(ok {"favorites":[]})");
    EXPECT_EQ(call("sync_set_favorites", R"({"data":{"favorites":["/b","/a","/b"]}})"), "ok null");
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(bridge:sync-changed:favorites {"favorites":["/b","/a","/b"]})"});

    // Rotation values are kept as given: 450 is not reduced to 90, and -90 is not turned into 270.
    EXPECT_EQ(call("sync_set_rotations", R"({"data":{"rotations":{"/x":450,"/y":-90}}})"), "ok null");
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(bridge:sync-changed:rotations {"rotations":{"/x":450,"/y":-90}})"});
    EXPECT_EQ(call("sync_get_rotations"), R"(ok {"rotations":{"/x":450,"/y":-90}})");
    // An empty array reads as a record with no entries, and since a save replaces the whole set,
    // both rotations are gone afterwards.
    EXPECT_EQ(call("sync_set_rotations", R"({"data":[]})"), "ok null");
    EXPECT_EQ(call("sync_get_rotations"), R"(ok {"rotations":{}})");
}

// The save after a tagging run names the AI tags it kept in the tags' own form; one in a form
// that does not read is refused and stores nothing.
TEST_F(LibrarySyncIpcTest, TheKeptAiTagsAreReadInTheTagsForm) {
    // auto names a part of data: 草原 stands in both and is marked, while 猫 stands in data alone and
    // stays out of the classification list.
    EXPECT_EQ(call("sync_set_tags", R"({"data":{"tags":{"/a":["猫","草原"]}},"auto":{"tags":{"/a":["草原"]}}})"), "ok null");
    EXPECT_EQ(call("sync_get_classification_tags"), R"(ok ["草原"])");
    EXPECT_EQ(call("sync_set_tags", R"({"data":{"tags":{"/b":["x"]}},"auto":{"tags":{"/b":"x"}}})").rfind("error ", 0), 0u);
    // The first save stored two rows, both for /a. Had the refused one gone through, its single
    // tag for /b would have replaced them and the count would be 1.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "2") << "a refused save changes nothing";
}

TEST_F(LibrarySyncIpcTest, UnreadablePayloadsAreRefusedAndChangeNothing) {
    // Gives a stored value to compare with at the end. The event this save emits is dropped, so
    // that the final check sees the refused calls alone.
    ASSERT_EQ(call("sync_set_rotations", R"({"data":{"rotations":{"/keep":90}}})"), "ok null");
    events.take();
    struct Case { const char* command; const char* data; const char* expected; };
    // 3000000000 is beyond the largest signed 32-bit integer, 2147483647. An album may also be an
    // array of five places: id, name, cover, photos, createdAt. A null in the fifth fails as a
    // number, and a sixth place is one too many.
    const Case cases[] = {
        {"sync_set_tags", "null", "expected struct TagsData"},
        {"sync_set_tags", "3", "expected struct TagsData"},
        {"sync_set_tags", R"("x")", "expected struct TagsData"},
        {"sync_set_tags", R"([{}, {}])", "fewer elements in array"},
        {"sync_set_tags", R"({"tags":{"/a":"x"}})", "invalid type"},
        {"sync_set_favorites", R"({"favorites":"/a"})", "invalid type"},
        {"sync_set_favorites", "true", "expected struct FavoritesData"},
        {"sync_set_rotations", R"({"rotations":{"/a":1.5}})", "expected i32"},
        {"sync_set_rotations", R"({"rotations":{"/a":3000000000}})", "expected i32"},
        {"sync_set_albums", R"({"albums":[{"id":"a","createdAt":null}]})", "expected f64"},
        {"sync_set_albums", R"({"albums":[["a","A",null,[],null]]})", "expected f64"},
        {"sync_set_albums", R"({"albums":[7]})", "expected struct AlbumEntry"},
        {"sync_set_albums", R"({"albums":[["a","A",null,[],1,2]]})", "fewer elements in array"},
    };
    for (const auto& c : cases) {
        const std::string got = call(c.command, std::string(R"({"data":)") + c.data + "}");
        EXPECT_EQ(got.rfind("error ", 0), 0u) << c.command << " " << c.data;
        EXPECT_NE(got.find(c.expected), std::string::npos) << c.command << " " << c.data << " -> " << got;
    }
    EXPECT_EQ(call("sync_get_rotations"), R"(ok {"rotations":{"/keep":90}})");
    EXPECT_TRUE(events.take().empty()) << "a refused payload emits nothing";
}

TEST_F(LibrarySyncIpcTest, AlbumsEmitWhatWasSentAndAnswerWhatWasStored) {
    const std::string sent =
        R"({"albums":[{"id":"b","name":"Trip","cover":null,"photos":["/1","/2","/1"],"createdAt":17,"pinned":true},)"
        R"(["a","Array",null,["/3"],2.5]],"version":2})";
    EXPECT_EQ(call("sync_set_albums", R"({"data":)" + sent + "}"), "ok null");
    // Parsing and dumping the sent text brings it to the same key order and spacing as the event,
    // so the contents are what is compared.
    EXPECT_EQ(events.take(), std::vector<std::string>{"bridge:sync-changed:albums " + qm::json::dump(json::parse(sent))})
        << "the value as sent, unknown keys and the array form included";
    const std::string stored = call("sync_get_albums");
    // createdAt is answered as a floating number, so 17 returns as 17.0. The photos /1, /2, /1
    // become /2, /1.
    EXPECT_EQ(stored, R"(ok {"albums":[{"createdAt":17.0,"id":"b","name":"Trip","photos":["/2","/1"]},)"
                      R"({"createdAt":2.5,"id":"a","name":"Array","photos":["/3"]}]})")
        << "in the order sent; a repeated photo at its later place; no cover, no unknown keys";

    // Both albums carry the id x, so the save breaks on the second one. The albums stored earlier
    // must survive a save that fails partway.
    const std::string clash = R"({"data":{"albums":[{"id":"x"},{"id":"x"}]}})";
    const std::string refused = call("sync_set_albums", clash);
    EXPECT_EQ(refused, "error UNIQUE constraint failed: albums.id");
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(call("sync_get_albums"), stored) << "the stored albums are all still there";
}
