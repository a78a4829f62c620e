// schema_kept_steps: the migration steps whose tables and columns triggers keep in step with the
// photos: the day counts (21), the colour rows' photo ids and dates (28), the place counts (29)
// and the colour rows' cells (32), and the delete triggers clear_photos recreates. SQL text only;
// the schema's list of steps is their one reader.
#pragma once

#include <string_view>

namespace qm::db::kept_steps {

// Photos per capture day (the first ten characters of datetime, the whole text when shorter), kept
// by triggers in the same statement, and so the same transaction, as every write of photos: the
// timeline and the calendar read a few thousand day rows instead of grouping the whole library.
inline constexpr std::string_view kDayCountDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS photos_day_count_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_day_counts SET photo_count = photo_count - 1 WHERE day = substr(OLD.datetime, 1, 10);
    DELETE FROM photo_day_counts WHERE day = substr(OLD.datetime, 1, 10) AND photo_count <= 0;
END;)sql";

inline constexpr std::string_view kStep21 = R"sql(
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
inline constexpr std::string_view kColourPhotoDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS photos_colour_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_colors SET photo_id = NULL, datetime = NULL WHERE path = OLD.path;
END;)sql";

// The upgrade walks the photos in their table's order and finds each one's colour row by path
// ("+p.path" keeps the planner off the photos' path index, whose lookups read the photo rows at
// random), the chroma index dropped while the rows are written and built once after: 1M photos,
// about 10 -> 4 s.
inline constexpr std::string_view kStep28 = R"sql(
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
inline constexpr std::string_view kPlaceCountDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS photos_place_count_delete AFTER DELETE ON photos BEGIN
    UPDATE photo_place_counts SET photo_count = photo_count - 1
        WHERE location = OLD.location AND location_district = OLD.location_district;
    DELETE FROM photo_place_counts
        WHERE location = OLD.location AND location_district = OLD.location_district AND photo_count <= 0;
END;)sql";

inline constexpr std::string_view kStep29 = R"sql(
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

// A colour row's cell (db/colour_cells): its chroma point's whole steps clamped into the grid and
// cut into boxes. The triggers keep it from r, g and b, whoever writes them.
#define QM_COLOUR_CELL(r, g, b)                                                       \
    "(CAST(min(max(2 * " r " - " g " - " b " + 510, 0), 1023) AS INTEGER) / 32) * 512 + " \
    "(CAST(min(max(" g " - " b " + 255, 0), 511) AS INTEGER) / 16) * 16 + "              \
    "CAST(min(max(" r " + " g " + " b ", 0), 767) AS INTEGER) / 48"
inline constexpr std::string_view kStep32 =
    "ALTER TABLE photo_colors ADD COLUMN cell INTEGER;\n"
    "DROP INDEX IF EXISTS idx_photo_colors_chroma;\n"
    "UPDATE photo_colors SET cell = " QM_COLOUR_CELL("r", "g", "b") ";\n"
    "CREATE INDEX IF NOT EXISTS idx_photo_colors_cell ON photo_colors(cell, datetime, photo_id, r, g, b);\n"
    "CREATE TRIGGER IF NOT EXISTS photo_colors_cell_insert AFTER INSERT ON photo_colors BEGIN\n"
    "    UPDATE photo_colors SET cell = " QM_COLOUR_CELL("NEW.r", "NEW.g", "NEW.b") " WHERE rowid = NEW.rowid;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS photo_colors_cell_update AFTER UPDATE OF r, g, b ON photo_colors BEGIN\n"
    "    UPDATE photo_colors SET cell = " QM_COLOUR_CELL("NEW.r", "NEW.g", "NEW.b") " WHERE rowid = NEW.rowid;\n"
    "END;\n";
#undef QM_COLOUR_CELL

}  // namespace qm::db::kept_steps
