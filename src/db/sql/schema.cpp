#include "db/sql/schema.hpp"

#include <array>
#include <string_view>

#include "db/sql/schema_kept_steps.hpp"

namespace qm::db {
namespace {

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
    {21, kept_steps::kStep21},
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
    {28, kept_steps::kStep28},
    // The distinct places and their photo counts: the place filter tests these pairs, not every
    // photo's (1M photos: filled once in about 0.1 s).
    {29, kept_steps::kStep29},
    // Pictures with clear pixels were measured over white, where a white drawing on a clear
    // ground is blank; they are measured again on what shows (media/decode/blur). Only formats
    // that can hold an alpha channel lose their score.
    {30, R"sql(
UPDATE photos SET blur_score = -1 WHERE blur_score >= 0 AND (path LIKE '%.png' OR path LIKE '%.webp'
    OR path LIKE '%.gif' OR path LIKE '%.tif' OR path LIKE '%.tiff' OR path LIKE '%.heic' OR path LIKE '%.heif'
    OR path LIKE '%.avif');
)sql"},
    // The rated photos' capture dates beside their ratings: a rating filter's ordered ids read this
    // index alone, not a photo row each spread over the whole table (1M photos, 5% rated: the
    // first filter after an open read most of the table's pages). It takes the place of the
    // rating's own index, which it begins with.
    {31, R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_rating_datetime ON photos(rating, datetime);
DROP INDEX IF EXISTS idx_photos_rating;
)sql"},
    // The colour rows filed in the cells of their chroma points (db/colour_cells): a colour's
    // matches are the rows of the cells wholly within its tolerance, read off this index with no
    // distance measured, and the measured rows of the cells on its edge, instead of measuring
    // every row of a range of one axis (1M photos, the Red swatch: 264k rows measured -> 51k).
    // The cell index holds the colour too, so the rows measured are read from it alone.
    {32, kept_steps::kStep32},
    // How many photos the folder's last walk passed over for names that are not valid UTF-8: the
    // folder's line says so after a restart too, until a new walk counts again.
    {33, R"sql(
ALTER TABLE source_dirs ADD COLUMN skipped_non_utf8 INTEGER NOT NULL DEFAULT 0;
)sql"},
}};
static_assert(kMigrations.back().version == kSchemaVersion);

}  // namespace

std::span<const Migration> schema_migrations() { return kMigrations; }

std::string_view photo_day_count_delete_trigger() { return kept_steps::kDayCountDeleteTrigger; }

std::string_view photo_colour_delete_trigger() { return kept_steps::kColourPhotoDeleteTrigger; }

std::string_view photo_place_count_delete_trigger() { return kept_steps::kPlaceCountDeleteTrigger; }

}  // namespace qm::db
