#!/usr/bin/env bash
# Bad input loses nothing and crashes nothing: every command of the command table gets hostile
# bodies (hostile_sweep.py holds the tables) on a small indexed library whose user has made
# tags, favourites, rotations, albums and a rating. Afterwards the server still answers, no
# sanitizer spoke, nothing was written outside the library, and it exits on SIGTERM.
# Usage: hostile_sweep_e2e.sh QUILLMERE_BIN COMMAND_TABLE_CPP
source "$(dirname "$0")/lib.sh"
TABLE="$2"
SWEEP="/usr/bin/python3 $(dirname "$0")/hostile_sweep.py"
PHOTOS="$WORK/photos"
OUTSIDE="$WORK/outside"
mkdir -p "$PHOTOS/sub" "$OUTSIDE" "$WORK/backups" "$WORK/beside" "$WORK/S/data/quillmere"
for photo in red:'#d81b1b' green:'#1fa33a' sub/blue:'#1b3fd8'; do
  IFS=: read -r name hex <<<"$photo"
  convert -size 1024x768 "xc:$hex" -attenuate 0.15 +noise Gaussian -quality 92 "$PHOTOS/$name.jpg"
done
cp "$PHOTOS/red.jpg" "$WORK/beside/photo.jpg"
sums="$(cd "$WORK" && sha256sum photos/red.jpg photos/green.jpg photos/sub/blue.jpg beside/photo.jpg)"
printf '{"image_dirs":["%s"]}' "$PHOTOS" >"$WORK/S/data/quillmere/config.json"

check "serve starts" start_serve S QUILLMERE_IPC_TOKEN=s QUILLMERE_MODEL_DIR=
P="$S_PORT"
# On a loaded machine the library may open after the server answers: an indexing run asked
# before then finds no database.
check "library database opened" wait_log "$S_DIR/err.txt" "[Startup] 只读元数据库已就绪" 60
ipc "$P" s notify_ui_ready '{}' >/dev/null
indexed="$(curl -s -m 120 -H 'Authorization: Bearer s' -d '{}' "http://127.0.0.1:$P/ipc/embed_images_stream")"
check "the library is indexed" test "$indexed" = '{"status":"started"}'
three_rows() { test "$(ipc "$P" s get_photo_total '{}')" = "200 3"; }
check "every photo has a row" wait_for 60 three_rows

# A folder's status is counted again from the disk at some reports: the thumbnails must all be
# there first, or the counts would move under the sweep.
thumbnails_made() { grep -qF '"thumbnail_count":3' <<<"$(ipc "$P" s thumbnail_gen_status '{}')"; }
check "every thumbnail made" wait_for 60 thumbnails_made

# What the user made, which the sweep must leave as it is.
red="$PHOTOS/red.jpg" green="$PHOTOS/green.jpg"
check "tags stored" test "$(ipc "$P" s sync_set_tags "{\"data\":{\"tags\":{\"$red\":[\"cat\"]}}}")" = "200 null"
check "favourites stored" test "$(ipc "$P" s sync_set_favorites "{\"data\":{\"favorites\":[\"$green\"]}}")" = "200 null"
check "rotations stored" test "$(ipc "$P" s sync_set_rotations "{\"data\":{\"rotations\":{\"$red\":90}}}")" = "200 null"
check "albums stored" test "$(ipc "$P" s sync_set_albums \
  "{\"data\":{\"albums\":[{\"id\":\"t\",\"name\":\"Trip\",\"photos\":[\"$red\"],\"createdAt\":1}]}}")" = "200 null"
check "rating stored" test "$(ipc "$P" s set_photo_rating "{\"path\":\"$red\",\"rating\":4}")" = "200 null"
check "source status stored" test "$(ipc "$P" s update_source_status \
  "{\"dir\":\"$PHOTOS\",\"status\":\"done\",\"total\":3,\"indexed\":3,\"thumbnails\":3}")" = "200 null"

if $SWEEP "$P" s "$TABLE" "$PHOTOS" "$red" "$PHOTOS/sub/blue.jpg" "$OUTSIDE" "$WORK/backups" "$WORK/beside/photo.jpg"; then echo "ok: the sweep"; else fail "the sweep"; fi

check "still serving after the sweep" test "$(ipc "$P" s get_photo_total '{}')" = "200 3"
check "the server stayed alive" kill -0 "$S_PID"
check "nothing written outside the library" test -z "$(ls -A "$OUTSIDE")"
check "no photo added or removed" test "$(find "$PHOTOS" -type f | sort | tr '\n' ' ')" = "$PHOTOS/green.jpg $PHOTOS/red.jpg $PHOTOS/sub/blue.jpg "
check "no photo's bytes changed" test "$(cd "$WORK" && sha256sum photos/red.jpg photos/green.jpg photos/sub/blue.jpg beside/photo.jpg)" = "$sums"
if grep -nE 'runtime error|AddressSanitizer|LeakSanitizer' "$S_DIR/err.txt" >&2; then fail "a sanitizer report"; else echo "ok: no sanitizer report"; fi
kill -TERM "$S_PID"
check "exits on SIGTERM" wait_gone "$S_PID" 30
if grep -nE 'runtime error|AddressSanitizer|LeakSanitizer' "$S_DIR/err.txt" >&2; then fail "a sanitizer report at exit"; fi
finish
