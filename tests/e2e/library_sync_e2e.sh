#!/usr/bin/env bash
# The library data sync commands through a running quillmere --serve: a library whose
# database cannot open answers every one with the not-open text; an open library stores
# tags, favourites, rotations and albums, refuses a bad set whole, and tells /events.
source "$(dirname "$0")/lib.sh"

# A folder where the database file should be: the library never opens.
mkdir -p "$WORK/N/data/quillmere/photo_db.sqlite"
check "serve without a database starts" start_serve N QUILLMERE_IPC_TOKEN=nodb
check "database open failed" wait_log "$N_DIR/err.txt" "[Startup] 只读元数据库初始化失败" 30
for c in sync_get_tags sync_get_favorites sync_get_rotations sync_get_albums sync_get_classification_tags; do
  check "$c before the database opens" test "$(ipc "$N_PORT" nodb "$c" '{}')" = '422 "relational_db 未初始化"'
done
check "setter before the database opens" test "$(ipc "$N_PORT" nodb sync_set_favorites '{"data":{"favorites":["/a"]}}')" = '422 "relational_db 未初始化"'
r="$(ipc "$N_PORT" nodb sync_set_tags '{"data":5}')"
check "a bad payload is answered first" grep -q '^422 ".*expected struct TagsData' <<<"$r"
kill -TERM "$N_PID"; wait_gone "$N_PID" 10

check "serve starts" start_serve A QUILLMERE_IPC_TOKEN=lib
P="$A_PORT"
check "library database opened" wait_log "$A_DIR/err.txt" "[Startup] 只读元数据库已就绪" 30
check "event stream open" events_stream "$P" lib "$WORK/events.txt" 60

check "tags stored" test "$(ipc "$P" lib sync_set_tags '{"data":{"tags":{"/p/a.jpg":["猫","猫"],"/p/b.jpg":[]}}}')" = "200 null"
check "tags read back by photo" test "$(ipc "$P" lib sync_get_tags '{}')" = '200 {"tags":{"/p/a.jpg":["猫"]}}'
check "tag event reached /events" wait_log "$WORK/events.txt" 'event: bridge:sync-changed:tags' 10
check "no automatic tags yet" test "$(ipc "$P" lib sync_get_classification_tags '{}')" = "200 []"
check "favourites stored" test "$(ipc "$P" lib sync_set_favorites '{"data":{"favorites":["/p/a.jpg"]}}')" = "200 null"
check "favourites read back" test "$(ipc "$P" lib sync_get_favorites '{}')" = '200 {"favorites":["/p/a.jpg"]}'
check "rotation beyond a turn stored" test "$(ipc "$P" lib sync_set_rotations '{"data":{"rotations":{"/p/a.jpg":450}}}')" = "200 null"
r="$(ipc "$P" lib sync_set_rotations '{"data":{"rotations":{"/p/a.jpg":1.5}}}')"
check "fractional rotation refused" grep -q '^422 ' <<<"$r"
check "rotations unchanged" test "$(ipc "$P" lib sync_get_rotations '{}')" = '200 {"rotations":{"/p/a.jpg":450}}'
check "albums stored" test "$(ipc "$P" lib sync_set_albums '{"data":{"albums":[{"id":"t","name":"Trip","photos":["/p/a.jpg"],"createdAt":1,"pinned":true}]}}')" = "200 null"
check "album event carries the data as sent" wait_log "$WORK/events.txt" 'data: {"albums":[{"createdAt":1,"id":"t","name":"Trip","photos":["/p/a.jpg"],"pinned":true}]}' 10
check "two albums with one id refused" test "$(ipc "$P" lib sync_set_albums '{"data":{"albums":[{"id":"x"},{"id":"x"}]}}')" = '422 "UNIQUE constraint failed: albums.id"'
check "stored albums kept" test "$(ipc "$P" lib sync_get_albums '{}')" = '200 {"albums":[{"createdAt":1.0,"id":"t","name":"Trip","photos":["/p/a.jpg"]}]}'

# The database is the only copy: a new start on the same data folder answers the same sets.
kill -TERM "$A_PID"
check "first run exits" wait_gone "$A_PID" 10
check "second run on the same data folder starts" start_serve A QUILLMERE_IPC_TOKEN=lib
check "second run opened the library" wait_log "$A_DIR/err.txt" "[Startup] 只读元数据库已就绪" 30
check "tags survive a restart" test "$(ipc "$A_PORT" lib sync_get_tags '{}')" = '200 {"tags":{"/p/a.jpg":["猫"]}}'
check "rotations survive a restart" test "$(ipc "$A_PORT" lib sync_get_rotations '{}')" = '200 {"rotations":{"/p/a.jpg":450}}'
kill -TERM "$A_PID"; wait_gone "$A_PID" 10
finish
