#include "db/sql/schema.hpp"

#include <array>
#include <string_view>

namespace qm::db {
namespace {

// Photos per capture day (the first ten characters of datetime, the whole text when shorter), kept
// by triggers in the same statement, and so the same transaction, as every write of photos: the
// timeline and the calendar read a few thousand day rows instead of grouping the whole library.
constexpr std::string_view kDayCountDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS photos_day_count_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_day_counts SET photo_count = photo_count - 1 WHERE day = substr(OLD.datetime, 1, 10);
    DELETE FROM photo_day_counts WHERE day = substr(OLD.datetime, 1, 10) AND photo_count <= 0;
END;)sql";

constexpr std::string_view kStep21 = R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_camera_datetime ON photos(camera, datetime);
CREATE TABLE IF NOT EXISTS photo_day_counts (
    day         TEXT PRIMARY KEY,
    photo_count INTEGER NOT NULL
) WITHOUT ROWID;
DELETE FROM photo_day_counts;
INSERT INTO photo_day_counts (day, photo_count) SELECT substr(datetime, 1, 10), COUNT(*) FROM photos GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS photos_day_count_insert AFTER INSERT ON photos BEGIN
    INSERT INTO photo_day_counts (day, photo_count) VALUES (substr(NEW.datetime, 1, 10), 1)
        ON CONFLICT(day) DO UPDATE SET photo_count = photo_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS photos_day_count_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_day_counts SET photo_count = photo_count - 1 WHERE day = substr(OLD.datetime, 1, 10);
    DELETE FROM photo_day_counts WHERE day = substr(OLD.datetime, 1, 10) AND photo_count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS photos_day_count_update AFTER UPDATE OF datetime ON photos
WHEN substr(OLD.datetime, 1, 10) IS NOT substr(NEW.datetime, 1, 10) BEGIN
    UPDATE photo_day_counts SET photo_count = photo_count - 1 WHERE day = substr(OLD.datetime, 1, 10);
    DELETE FROM photo_day_counts WHERE day = substr(OLD.datetime, 1, 10) AND photo_count <= 0;
    INSERT INTO photo_day_counts (day, photo_count) VALUES (substr(NEW.datetime, 1, 10), 1)
        ON CONFLICT(day) DO UPDATE SET photo_count = photo_count + 1;
END;
)sql";
// clear_photos recreates the delete trigger from kDayCountDeleteTrigger: it must be step 21's.
static_assert(kStep21.find(kDayCountDeleteTrigger) != std::string_view::npos);

// A colour row carries its photo's id and capture date (NULL both while the path has no photo row),
// kept by triggers in the same statement as every write of either table: a colour condition alone
// reads its matches' ids in listing order off the colour index, without a photo row each. The
// colour rows take them when written or re-keyed, the photos hand them over when inserted,
// re-keyed, re-dated or deleted (an INSERT OR REPLACE fires the delete first: recursive_triggers).
constexpr std::string_view kColourPhotoDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS photos_colour_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_colors SET photo_id = NULL, datetime = NULL WHERE path = OLD.path;
END;)sql";

// The upgrade walks the photos in their table's order and finds each one's colour row by path
// ("+p.path" keeps the planner off the photos' path index, whose lookups read the photo rows at
// random), the chroma index dropped while the rows are written and built once after: 1M photos,
// about 10 -> 4 s.
constexpr std::string_view kStep28 = R"sql(
ALTER TABLE photo_colors ADD COLUMN photo_id INTEGER;
ALTER TABLE photo_colors ADD COLUMN datetime TEXT;
DROP INDEX IF EXISTS idx_photo_colors_chroma;
UPDATE photo_colors SET photo_id = p.id, datetime = p.datetime FROM photos p WHERE +p.path = photo_colors.path;
CREATE INDEX IF NOT EXISTS idx_photo_colors_chroma ON photo_colors(2 * r - g - b, g - b, r + g + b, datetime, photo_id);
CREATE TRIGGER IF NOT EXISTS photo_colors_photo_insert AFTER INSERT ON photo_colors BEGIN
    UPDATE photo_colors SET (photo_id, datetime) = (SELECT p.id, p.datetime FROM photos p WHERE p.path = NEW.path)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS photo_colors_photo_rekey AFTER UPDATE OF path ON photo_colors BEGIN
    UPDATE photo_colors SET (photo_id, datetime) = (SELECT p.id, p.datetime FROM photos p WHERE p.path = NEW.path)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS photos_colour_insert AFTER INSERT ON photos BEGIN
    UPDATE photo_colors SET photo_id = NEW.id, datetime = NEW.datetime WHERE path = NEW.path;
END;
CREATE TRIGGER IF NOT EXISTS photos_colour_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_colors SET photo_id = NULL, datetime = NULL WHERE path = OLD.path;
END;
CREATE TRIGGER IF NOT EXISTS photos_colour_update AFTER UPDATE OF id, path, datetime ON photos
WHEN OLD.id IS NOT NEW.id OR OLD.path IS NOT NEW.path OR OLD.datetime IS NOT NEW.datetime BEGIN
    UPDATE photo_colors SET photo_id = NULL, datetime = NULL WHERE path = OLD.path AND OLD.path IS NOT NEW.path;
    UPDATE photo_colors SET photo_id = NEW.id, datetime = NEW.datetime WHERE path = NEW.path;
END;
)sql";
// clear_photos recreates this delete trigger from kColourPhotoDeleteTrigger: it must be step 28's.
static_assert(kStep28.find(kColourPhotoDeleteTrigger) != std::string_view::npos);

// Photos per (location, location_district) pair, kept by triggers as the day counts are: a place is
// matched by part of its name, so the place filter tests the library's two thousand or so distinct
// pairs and looks their photos up in idx_photos_place_datetime instead of reading it whole. The
// pair without a place is a row too: an empty keyword matches every photo, as LIKE '%%' does.
constexpr std::string_view kPlaceCountDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS photos_place_count_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_place_counts SET photo_count = photo_count - 1
        WHERE location = OLD.location AND location_district = OLD.location_district;
    DELETE FROM photo_place_counts
        WHERE location = OLD.location AND location_district = OLD.location_district AND photo_count <= 0;
END;)sql";

constexpr std::string_view kStep29 = R"sql(
CREATE TABLE IF NOT EXISTS photo_place_counts (
    location          TEXT NOT NULL,
    location_district TEXT NOT NULL,
    photo_count       INTEGER NOT NULL,
    PRIMARY KEY (location, location_district)
) WITHOUT ROWID;
DELETE FROM photo_place_counts;
INSERT INTO photo_place_counts (location, location_district, photo_count)
    SELECT location, location_district, COUNT(*) FROM photos GROUP BY 1, 2;
CREATE TRIGGER IF NOT EXISTS photos_place_count_insert AFTER INSERT ON photos BEGIN
    INSERT INTO photo_place_counts (location, location_district, photo_count)
        VALUES (NEW.location, NEW.location_district, 1)
        ON CONFLICT(location, location_district) DO UPDATE SET photo_count = photo_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS photos_place_count_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_place_counts SET photo_count = photo_count - 1
        WHERE location = OLD.location AND location_district = OLD.location_district;
    DELETE FROM photo_place_counts
        WHERE location = OLD.location AND location_district = OLD.location_district AND photo_count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS photos_place_count_update AFTER UPDATE OF location, location_district ON photos
WHEN OLD.location IS NOT NEW.location OR OLD.location_district IS NOT NEW.location_district BEGIN
    UPDATE photo_place_counts SET photo_count = photo_count - 1
        WHERE location = OLD.location AND location_district = OLD.location_district;
    DELETE FROM photo_place_counts
        WHERE location = OLD.location AND location_district = OLD.location_district AND photo_count <= 0;
    INSERT INTO photo_place_counts (location, location_district, photo_count)
        VALUES (NEW.location, NEW.location_district, 1)
        ON CONFLICT(location, location_district) DO UPDATE SET photo_count = photo_count + 1;
END;
)sql";
// clear_photos recreates this delete trigger from kPlaceCountDeleteTrigger: it must be step 29's.
static_assert(kStep29.find(kPlaceCountDeleteTrigger) != std::string_view::npos);

// One step a version, kSchemaVersion the last: a step and the version cannot drift apart.
constexpr std::array<Migration, kSchemaVersion> kMigrations{{
    {1, R"sql(
CREATE TABLE IF NOT EXISTS photos (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id      TEXT NOT NULL,
    path          TEXT NOT NULL UNIQUE,
    mtime         REAL NOT NULL DEFAULT 0,
    timestamp     REAL NOT NULL DEFAULT 0,
    datetime      TEXT NOT NULL DEFAULT '',
    camera        TEXT NOT NULL DEFAULT '',
    lens          TEXT NOT NULL DEFAULT '',
    gps           TEXT NOT NULL DEFAULT '',
    location      TEXT NOT NULL DEFAULT '',
    width         INTEGER NOT NULL DEFAULT 0,
    height        INTEGER NOT NULL DEFAULT 0,
    content_hash  TEXT NOT NULL DEFAULT '',
    has_embedding INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_photos_datetime ON photos(datetime);
CREATE INDEX IF NOT EXISTS idx_photos_image_id ON photos(image_id);
CREATE TABLE IF NOT EXISTS favorites (path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS rotations (path TEXT PRIMARY KEY, degrees INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS albums (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL DEFAULT '',
    cover      TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS album_photos (
    album_id TEXT NOT NULL,
    path     TEXT NOT NULL,
    idx      INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (album_id, path)
);
CREATE INDEX IF NOT EXISTS idx_album_photos_album ON album_photos(album_id);
CREATE TABLE IF NOT EXISTS tags (
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    PRIMARY KEY (name, path)
);
CREATE INDEX IF NOT EXISTS idx_tags_path ON tags(path);
)sql"},
    {2, R"sql(
ALTER TABLE photos ADD COLUMN rating INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_photos_rating ON photos(rating);
)sql"},
    {3, R"sql(
CREATE TABLE IF NOT EXISTS smart_albums (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL DEFAULT '',
    icon       TEXT NOT NULL DEFAULT '',
    rule_json  TEXT NOT NULL DEFAULT '',
    cover      TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL DEFAULT 0
);
)sql"},
    {4, R"sql(
ALTER TABLE photos ADD COLUMN blur_score REAL NOT NULL DEFAULT -1;
CREATE INDEX IF NOT EXISTS idx_photos_blur ON photos(blur_score);
)sql"},
    {5, R"sql(
CREATE TABLE IF NOT EXISTS photo_colors (
    path TEXT PRIMARY KEY,
    r    INTEGER NOT NULL,
    g    INTEGER NOT NULL,
    b    INTEGER NOT NULL
);
)sql"},
    {6, R"sql(
CREATE TABLE IF NOT EXISTS photo_texts (
    path       TEXT NOT NULL,
    text       TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0,
    PRIMARY KEY (path, text)
);
CREATE INDEX IF NOT EXISTS idx_photo_texts_text ON photo_texts(text);
)sql"},
    {7, R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_content_hash_nonempty ON photos(content_hash) WHERE content_hash <> '';
CREATE INDEX IF NOT EXISTS idx_photos_gps_nonempty ON photos(gps) WHERE gps <> '';
CREATE INDEX IF NOT EXISTS idx_photos_location_gps_nonempty ON photos(location, gps) WHERE location <> '';
CREATE INDEX IF NOT EXISTS idx_photos_embedding_datetime ON photos(has_embedding, datetime);
)sql"},
    {8, R"sql(
CREATE TABLE IF NOT EXISTS source_dirs (
    dir              TEXT PRIMARY KEY,
    status           TEXT NOT NULL DEFAULT 'pending',
    total            INTEGER NOT NULL DEFAULT 0,
    indexed          INTEGER NOT NULL DEFAULT 0,
    thumbnails       INTEGER NOT NULL DEFAULT 0,
    last_scan_at     INTEGER,
    stopped_manually INTEGER NOT NULL DEFAULT 0,
    error            TEXT
);
)sql"},
    {9, R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS photo_texts_fts USING fts5(path UNINDEXED, content, tokenize='unicode61');
)sql"},
    {10, R"sql(
ALTER TABLE photos ADD COLUMN gps_inferred TEXT NOT NULL DEFAULT '';
)sql"},
    {11, R"sql(
CREATE TABLE IF NOT EXISTS app_kv (k TEXT PRIMARY KEY, v TEXT);
)sql"},
    {12, R"sql(
CREATE TABLE IF NOT EXISTS task_runs (
    run_id      INTEGER PRIMARY KEY AUTOINCREMENT,
    task_name   TEXT NOT NULL,
    agent       TEXT NOT NULL DEFAULT 'rule',
    status      TEXT NOT NULL,
    cursor      INTEGER NOT NULL DEFAULT 0,
    total       INTEGER NOT NULL DEFAULT 0,
    done        INTEGER NOT NULL DEFAULT 0,
    error       TEXT,
    started_at  INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_task_runs_active ON task_runs(task_name, status);
CREATE TABLE IF NOT EXISTS action_log (
    action_id   INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id      INTEGER NOT NULL,
    action_type TEXT NOT NULL,
    target      TEXT NOT NULL,
    tag         TEXT NOT NULL,
    status      TEXT NOT NULL DEFAULT 'done',
    created_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_action_log_run ON action_log(run_id);
CREATE INDEX IF NOT EXISTS idx_action_log_target ON action_log(target);
)sql"},
    // Tag rows written with name and path exchanged: copy back exchanged (an existing row wins), drop.
    {13, R"sql(
INSERT OR IGNORE INTO tags(name, path)
SELECT path, name FROM tags
WHERE name GLOB '[A-Za-z]:*' AND path NOT GLOB '[A-Za-z]:*';
DELETE FROM tags
WHERE name GLOB '[A-Za-z]:*' AND path NOT GLOB '[A-Za-z]:*';
)sql"},
    {14, R"sql(
ALTER TABLE tags ADD COLUMN source TEXT NOT NULL DEFAULT 'user';
UPDATE tags SET source = 'auto'
WHERE name IN ('票据','证件','菜单','截图','文档','名片','书籍','路牌');
)sql"},
    {15, R"sql(
ALTER TABLE photos ADD COLUMN file_size INTEGER NOT NULL DEFAULT 0;
)sql"},
    // The four built-in albums, recognised by their exact rule text.
    {16, R"sql(
ALTER TABLE smart_albums ADD COLUMN is_preset INTEGER NOT NULL DEFAULT 0;
UPDATE smart_albums SET is_preset = 1 WHERE rule_json IN (
'{"conditions":[{"type":"relative_date","days":30}],"match_all":true}',
'{"conditions":[{"type":"favorite"}],"match_all":true}',
'{"conditions":[{"type":"rating_min","value":4}],"match_all":true}',
'{"conditions":[{"type":"rating_min","value":0}],"match_all":true}'
);
)sql"},
    {17, R"sql(
CREATE TABLE IF NOT EXISTS behavior_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts       INTEGER NOT NULL,
    event    TEXT NOT NULL,
    target   TEXT NOT NULL DEFAULT '',
    detail   TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_behavior_event_ts ON behavior_events(event, ts);
CREATE INDEX IF NOT EXISTS idx_behavior_event_target ON behavior_events(target);
CREATE TABLE IF NOT EXISTS behavior_facts (
    k          TEXT PRIMARY KEY,
    v          TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql"},
    {18, R"sql(
ALTER TABLE photos ADD COLUMN vec_row INTEGER NOT NULL DEFAULT -1;
CREATE INDEX IF NOT EXISTS idx_photos_vec_row ON photos(vec_row);
)sql"},
    {19, R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_camera_nonempty ON photos(camera) WHERE camera <> '';
CREATE INDEX IF NOT EXISTS idx_photos_pixels ON photos(width * height);
)sql"},
    {20, R"sql(
ALTER TABLE photos ADD COLUMN location_district TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_photos_location_district_nonempty ON photos(location_district) WHERE location_district <> '';
)sql"},
    // A camera and a date range (the composite search's usual filters) in one index walk, and the
    // day counts.
    {21, kStep21},
    // The full-text module does not index the path of photo_texts_fts, so finding one photo's row
    // read the whole table, at every photo of a recognition run. The module keeps each row's
    // columns in an ordinary table of its own (id = the row's rowid, c0 = path): an index there
    // finds the row directly, and SQLite keeps it up to date through every write of the module.
    // The index rows are built from the table as it is: every text stays searchable.
    {22, R"sql(
CREATE INDEX IF NOT EXISTS idx_photo_texts_fts_path ON photo_texts_fts_content(c0);
)sql"},
    // Photos whose removal has begun: noted in a transaction of their own before their vectors
    // die, dropped with their photo rows in one transaction, and dropped at the next open when a
    // crash came in between (a removed folder's photos would otherwise outlive its removal).
    {23, R"sql(
CREATE TABLE IF NOT EXISTS photo_removals (path TEXT PRIMARY KEY) WITHOUT ROWID;
)sql"},
    // Blur scores were measured on the thumbnail's softened pixels, where sharp photos read about
    // half their score and fell below the clean-up's threshold; they are measured again, on the
    // photo's own decode (media/decode/blur), by the next blur scan or thumbnail job.
    // And the "name" sort (the file's name, then its folder) reads its order from an index.
    {24, R"sql(
UPDATE photos SET blur_score = -1 WHERE blur_score >= 0;
CREATE INDEX IF NOT EXISTS idx_photos_file_name ON photos(substr(path, length(rtrim(path, replace(path, '/', ''))) + 1) COLLATE NOCASE, path);
)sql"},
    // A place is matched by part of its name, which no index narrows: the place filter's count and
    // its newest-first ids read this narrow index whole instead of every photo row (about 310 ->
    // 150 ms at a million photos).
    {25, R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_place_datetime ON photos(location, location_district, datetime);
)sql"},
    // A colour's matches lie within the tolerance on each axis of its chroma point, keyed here in
    // whole steps (2a, b / (√3/2), 3L): the colour filter reads a range of this index, its three
    // keys tested in the index, instead of measuring every colour row (1M rows: about 1.1 s -> 0.1 s).
    // The keys are written as the filter writes them: SQLite uses an index on expressions only for
    // the same text.
    {26, R"sql(
CREATE INDEX IF NOT EXISTS idx_photo_colors_chroma ON photo_colors(2 * r - g - b, g - b, r + g + b);
)sql"},
    // The memories read the paths of the photos of some two hundred capture days (about sixteen
    // thousand at a million photos) in capture-time order: from this index, a few hundred pages in
    // a row instead of a photo row each, spread over the whole table. Only dated photos are in it
    // (the memories' own term): no listing of a date range is drawn from it.
    {27, R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_dated_path ON photos(datetime, path) WHERE datetime != '';
)sql"},
    // The colour rows' photo ids and dates, and the chroma index extended to hold them: a colour
    // filter's ordered ids are read off it, no photo row looked up by path (1M photos, the Red
    // swatch's 143k matches: the listing about 1.0 s -> 0.1 s).
    {28, kStep28},
    // The distinct places and their photo counts: the place filter tests these pairs, not every
    // photo's (1M photos: filled once in about 0.1 s).
    {29, kStep29},
    // Pictures with clear pixels were measured over white, where a white drawing on a clear
    // ground is blank; they are measured again on what shows (media/decode/blur). Only formats
    // that can hold an alpha channel lose their score.
    {30, R"sql(
UPDATE photos SET blur_score = -1 WHERE blur_score >= 0 AND (path LIKE '%.png' OR path LIKE '%.webp'
    OR path LIKE '%.gif' OR path LIKE '%.tif' OR path LIKE '%.tiff' OR path LIKE '%.heic' OR path LIKE '%.heif'
    OR path LIKE '%.avif');
)sql"},
    // How many photos the folder's last walk passed over for names that are not valid UTF-8: the
    // folder's line says so after a restart too, until a new walk counts again.
    {31, R"sql(
ALTER TABLE source_dirs ADD COLUMN skipped_non_utf8 INTEGER NOT NULL DEFAULT 0;
)sql"},
}};
static_assert(kMigrations.back().version == kSchemaVersion);

}  // namespace

std::span<const Migration> schema_migrations() { return kMigrations; }

std::string_view photo_day_count_delete_trigger() { return kDayCountDeleteTrigger; }

std::string_view photo_colour_delete_trigger() { return kColourPhotoDeleteTrigger; }

std::string_view photo_place_count_delete_trigger() { return kPlaceCountDeleteTrigger; }

}  // namespace qm::db
