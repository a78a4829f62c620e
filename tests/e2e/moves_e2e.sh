#!/usr/bin/env bash
# quillmere --serve with the tiny models and automatic indexing: photos with a tag, a favourite,
# a rating, a rotation and an album are renamed, and a folder of them moved, by hand while the
# program runs and again while it is closed. Each keeps everything at its new path, its
# thumbnail and its vector, and vec.f16 gains no row; the UI hears "photos-moved", and a stale
# whole-store save from it lands on the new path. Two copies of one photo that left its place
# while closed are two new photos, not a move; an editor's save by rename is a change, not a move.
# A photo edited just before its folder moved while closed keeps everything too, and is indexed again.
# Usage: moves_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
DATA="$WORK/A/data/quillmere"
mkdir -p "$PHOTOS/trip" "$PHOTOS/later" "$DATA/models"
photo() { convert -size 1024x768 xc:"$2" -attenuate 0.4 +noise Gaussian -quality 92 "$1"; }
photo "$PHOTOS/a.jpg" '#806040'
photo "$PHOTOS/c.jpg" '#408060'
photo "$PHOTOS/x.jpg" '#604080'
photo "$PHOTOS/trip/t1.jpg" '#a06040'
photo "$PHOTOS/trip/t2.jpg" '#40a060'
photo "$PHOTOS/later/l1.jpg" '#6040a0'
photo "$PHOTOS/later/l2.jpg" '#a0a040'
ALL=("a.jpg" "c.jpg" "trip/t1.jpg" "trip/t2.jpg" "later/l1.jpg" "later/l2.jpg")
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$DATA/models/"
printf '{"image_dirs":["%s"],"auto_index_enabled":true,"auto_index_default_applied":true,"auto_index_delay_secs":1,"auto_index_batch_size":20}' \
  "$PHOTOS" >"$DATA/config.json"

sql() { sqlite3 "$DATA/photo_db.sqlite" "$1" 2>/dev/null; }
q() { printf "%s" "$1" | sed "s/'/''/g"; }
has_vector() { test "$(sql "SELECT COUNT(*) FROM photos WHERE path='$(q "$1")' AND has_embedding=1")" = 1; }
no_row() { test "$(sql "SELECT COUNT(*) FROM photos WHERE path='$(q "$1")'")" = 0; }
thumb_of() { echo "$DATA/thumbnails/v3_$(printf '%s' "$1" | md5sum | cut -c1-12).jpg"; }
vec_rows() { echo $(( $(stat -c %s "$DATA/vec.f16") / 1024 )); }  # 512 halves a row
vec_row_of() { sql "SELECT vec_row FROM photos WHERE path='$(q "$1")'"; }
# Everything the user gave the photo, and its vector: tag, favourite, rating 4, rotation 90, album.
keeps() {
  local p
  p="$(q "$1")"
  local got
  got="$(sql "SELECT (SELECT COUNT(*) FROM tags WHERE path='$p' AND name='cat') || (SELECT COUNT(*) FROM favorites WHERE path='$p') || (SELECT rating FROM photos WHERE path='$p') || (SELECT COUNT(*) FROM rotations WHERE path='$p' AND degrees=90) || (SELECT COUNT(*) FROM album_photos WHERE path='$p' AND album_id='al') || (SELECT has_embedding FROM photos WHERE path='$p')")"
  [[ "$got" == 114111 ]] || { echo "  $1: tag favourite rating rotation album vector = $got" >&2; return 1; }
}
moved() { has_vector "$2" && no_row "$1"; }
batches_settled() {
  test "$(grep -c '\[AutoIndexer\] Processing batch of' "$A_DIR/err.txt")" = \
    "$(grep -cE '\[AutoIndexer\] (Batch done|Batch stopped|Batch embed failed)' "$A_DIR/err.txt")"
}
json_list() { local out="" p; for p in "$@"; do out+="${out:+,}\"$p\""; done; echo "[$out]"; }
# The user's rows for these paths, through the UI's own commands.
give() {
  local paths=() tags="" rotations="" p
  for p in "$@"; do
    paths+=("$PHOTOS/$p")
    tags+="${tags:+,}\"$PHOTOS/$p\":[\"cat\"]"
    rotations+="${rotations:+,}\"$PHOTOS/$p\":90"
    ipc "$A_PORT" a set_photo_rating "{\"path\":\"$PHOTOS/$p\",\"rating\":4}" >/dev/null
  done
  ipc "$A_PORT" a sync_set_tags "{\"data\":{\"tags\":{$tags}}}" | grep -q '^200' &&
    ipc "$A_PORT" a sync_set_favorites "{\"data\":{\"favorites\":$(json_list "${paths[@]}")}}" | grep -q '^200' &&
    ipc "$A_PORT" a sync_set_rotations "{\"data\":{\"rotations\":{$rotations}}}" | grep -q '^200' &&
    ipc "$A_PORT" a sync_set_albums "{\"data\":{\"albums\":[{\"id\":\"al\",\"name\":\"Trip\",\"cover\":\"$PHOTOS/a.jpg\",\"photos\":$(json_list "${paths[@]}"),\"createdAt\":1}]}}" | grep -q '^200'
}
serve() {
  check "$1" start_serve A QUILLMERE_IPC_TOKEN=a QUILLMERE_MODEL_DIR=
  ipc "$A_PORT" a notify_ui_ready '{}' >/dev/null
}

serve "instance starts"
check "event stream open" events_stream "$A_PORT" a "$WORK/events.txt" 400
all_indexed() { local p; for p in "${ALL[@]}" x.jpg; do has_vector "$PHOTOS/$p" || return 1; done; }
check "every photo is indexed" wait_for 180 all_indexed
check "the start-up batches end" wait_for 120 batches_settled
check "the user's rows are given" give "${ALL[@]}"
for p in "${ALL[@]}"; do check "$p has everything" keeps "$PHOTOS/$p"; done
rows=$(vec_rows)
photos=$(sql "SELECT COUNT(*) FROM photos")
echo "vec.f16 rows before the moves: $rows"

# While the program runs: a rename, and a folder moved as a whole.
mv "$PHOTOS/a.jpg" "$PHOTOS/a renamed.jpg"
check "a renamed photo is at its new path" wait_for 30 moved "$PHOTOS/a.jpg" "$PHOTOS/a renamed.jpg"
check "and keeps everything" keeps "$PHOTOS/a renamed.jpg"
check "the album's cover follows" test "$(sql "SELECT cover FROM albums WHERE id='al'")" = "$PHOTOS/a renamed.jpg"
check "its thumbnail follows" test -s "$(thumb_of "$PHOTOS/a renamed.jpg")"
check "the UI hears where it went" wait_log "$WORK/events.txt" "{\"from\":[\"$PHOTOS/a.jpg\"],\"to\":[\"$PHOTOS/a renamed.jpg\"]}" 10
t1_thumb=$(stat -c %i "$(thumb_of "$PHOTOS/trip/t1.jpg")")
mkdir -p "$PHOTOS/2023"
mv "$PHOTOS/trip" "$PHOTOS/2023/trip"
check "a folder moved as a whole keeps its photos" wait_for 30 moved "$PHOTOS/trip/t2.jpg" "$PHOTOS/2023/trip/t2.jpg"
for p in t1 t2; do check "$p keeps everything" keeps "$PHOTOS/2023/trip/$p.jpg"; done
# A bounded wait kept on purpose: it guards that nothing happens. The destination's own events
# pass the debouncer and the quiet period; a batch they wrongly started would show below.
sleep 3
check "what the folder's events started ends" wait_for 60 batches_settled
check "nothing is embedded again: vec.f16 has no new row" test "$(vec_rows)" = "$rows"
check "no photo is added or lost" test "$(sql "SELECT COUNT(*) FROM photos")" = "$photos"
check "no thumbnail is made again (the file moved is the one made before)" \
  test "$(stat -c %i "$(thumb_of "$PHOTOS/2023/trip/t1.jpg")")" = "$t1_thumb"
# A window that had not heard of the rename saves its whole tag store with the old path.
ipc "$A_PORT" a sync_set_tags "{\"data\":{\"tags\":{\"$PHOTOS/a.jpg\":[\"cat\",\"dog\"]}}}" >/dev/null
check "a stale save lands on the moved photo" test "$(sql "SELECT COUNT(*) FROM tags WHERE path='$(q "$PHOTOS/a renamed.jpg")' AND name IN ('cat','dog')")" = 2
check "and nothing on the old path" test "$(sql "SELECT COUNT(*) FROM tags WHERE path='$(q "$PHOTOS/a.jpg")'")" = 0
ipc "$A_PORT" a sync_set_tags "{\"data\":{\"tags\":{\"$PHOTOS/a renamed.jpg\":[\"cat\"],\"$PHOTOS/c.jpg\":[\"cat\"],\"$PHOTOS/2023/trip/t1.jpg\":[\"cat\"],\"$PHOTOS/2023/trip/t2.jpg\":[\"cat\"],\"$PHOTOS/later/l1.jpg\":[\"cat\"],\"$PHOTOS/later/l2.jpg\":[\"cat\"]}}}" >/dev/null

# While the program is closed: a rename, a folder moved, and a photo that left two copies.
kill -TERM "$A_PID"
check "exits on SIGTERM" wait_gone "$A_PID" 30
c_row=$(vec_row_of "$PHOTOS/c.jpg")
l1_row=$(vec_row_of "$PHOTOS/later/l1.jpg")
rows=$(vec_rows)
mv "$PHOTOS/c.jpg" "$PHOTOS/c moved.jpg"
# l2 is edited (an editor's save by rename) just before its folder moves: as in the second of a
# kill -9, the start-up walk finds it with other bytes than its row, where its folder went.
photo "jpg:$PHOTOS/later/.l2.jpg.tmp" '#30c0c0'
mv "$PHOTOS/later/.l2.jpg.tmp" "$PHOTOS/later/l2.jpg"
mkdir -p "$PHOTOS/2024"
mv "$PHOTOS/later" "$PHOTOS/2024/later"
cp "$PHOTOS/x.jpg" "$PHOTOS/x copy 1.jpg"
cp "$PHOTOS/x.jpg" "$PHOTOS/x copy 2.jpg"
rm "$PHOTOS/x.jpg"
serve "the second instance starts"
check "the start-up walk ends" wait_log "$A_DIR/err.txt" "[AutoIndexer] 对账扫描完成" 120
check "a photo renamed while closed is at its new path" wait_for 30 moved "$PHOTOS/c.jpg" "$PHOTOS/c moved.jpg"
check "and keeps everything" keeps "$PHOTOS/c moved.jpg"
check "and its vector row" test "$(vec_row_of "$PHOTOS/c moved.jpg")" = "$c_row"
for p in l1 l2; do
  check "$p moved with its folder while closed" moved "$PHOTOS/later/$p.jpg" "$PHOTOS/2024/later/$p.jpg"
  check "$p keeps everything" keeps "$PHOTOS/2024/later/$p.jpg"
done
check "l1 keeps its vector row" test "$(vec_row_of "$PHOTOS/2024/later/l1.jpg")" = "$l1_row"
current() { test "$(sql "SELECT printf('%d', mtime) FROM photos WHERE path='$(q "$1")'")" = "$(stat -c %Y "$1")"; }
check "the photo edited before its move is indexed again at its new place" wait_for 120 current "$PHOTOS/2024/later/l2.jpg"
check "its thumbnail follows" test -s "$(thumb_of "$PHOTOS/c moved.jpg")"
copies() { has_vector "$PHOTOS/x copy 1.jpg" && has_vector "$PHOTOS/x copy 2.jpg"; }
check "two copies of a photo are two new photos" wait_for 120 copies
check "and the photo they came from is gone" wait_for 30 no_row "$PHOTOS/x.jpg"
check "what the start-up queued ends" wait_for 120 batches_settled
check "only the two copies and the edited photo were embedded: vec.f16 has three new rows" test "$(vec_rows)" = "$((rows + 3))"
# An editor's save: a temporary file renamed over the photo is a change of the photo, not a move.
photo "jpg:$PHOTOS/.c moved.jpg.tmp" '#40a0a0'
mv "$PHOTOS/.c moved.jpg.tmp" "$PHOTOS/c moved.jpg"
reembedded() { test "$(vec_rows)" = "$((rows + 4))"; }
check "a photo saved by rename is indexed again" wait_for 60 reembedded
check "the batch ends" wait_for 60 batches_settled
check "and keeps everything of its own" keeps "$PHOTOS/c moved.jpg"
kill -TERM "$A_PID"
check "exits on SIGTERM" wait_gone "$A_PID" 30
finish
