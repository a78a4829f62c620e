#!/usr/bin/env bash
# quillmere --serve with the tiny models and automatic indexing on a short delay: a photo that
# was already there and one copied in get a row, a thumbnail and a vector without any command,
# the IndexState watch goes through its states; rewrites of one file make one batch of one;
# unsupported, small, excluded and Trash files make no batch; a deleted photo leaves the
# library. Then a kill -9 during a full scan, photos added and deleted while closed, and a
# restart: every photo once, the deleted one gone, the photo of an unplugged drive (fake
# mountinfo) kept. Last, on battery (a fake power_supply tree): the indexer says it pauses
# once and holds what arrives; back on mains one batch carries it all.
# Usage: autoindex_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
DATA="$WORK/A/data/quillmere"
mkdir -p "$PHOTOS/old" "$PHOTOS/.Trash-1000" "$DATA/models" "$WORK/src"
photo() { convert -size 1024x768 xc:"$2" -attenuate 0.4 +noise Gaussian -quality 92 "$1"; }
photo "$PHOTOS/pre.jpg" '#806040'
USB="$WORK/media/usb/Photos"  # a drive under the (test) mount area, plugged or not by a fake mountinfo
mkdir -p "$USB" "$WORK/proc/proc/self"
photo "$USB/u.jpg" '#a0a060'
mountinfo() {  # mountinfo plugged|unplugged
  { echo "22 1 8:1 / / rw - ext4 /dev/sda1 rw"
    [[ $1 == plugged ]] && echo "40 22 8:17 / $WORK/media/usb rw - vfat /dev/sdb1 rw"; } >"$WORK/proc/proc/self/mountinfo"
}
mountinfo plugged
POWER="$WORK/power/sys/class/power_supply"  # read by the power watch instead of the real one
mkdir -p "$POWER/AC" "$POWER/BAT0"
echo Mains >"$POWER/AC/type"
echo Battery >"$POWER/BAT0/type"
power() {  # power mains|battery PERCENT
  if [[ $1 == mains ]]; then echo 1 >"$POWER/AC/online"; echo Charging >"$POWER/BAT0/status"
  else echo Discharging >"$POWER/BAT0/status"; echo 0 >"$POWER/AC/online"; fi
  echo "$2" >"$POWER/BAT0/capacity"
}
power mains 80
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$DATA/models/"
printf '{"image_dirs":["%s","%s"],"excluded_subdirs":{"%s":["%s/old"]},"auto_index_enabled":true,"auto_index_default_applied":true,"auto_index_delay_secs":1,"auto_index_batch_size":20}' \
  "$PHOTOS" "$USB" "$PHOTOS" "$PHOTOS" >"$DATA/config.json"

sql() { sqlite3 "$DATA/photo_db.sqlite" "$1" 2>/dev/null; }
q() { printf "%s" "$1" | sed "s/'/''/g"; }
has_row() { test "$(sql "SELECT COUNT(*) FROM photos WHERE path='$(q "$1")'")" = 1; }
has_vector() { test "$(sql "SELECT COUNT(*) FROM photos WHERE path='$(q "$1")' AND has_embedding=1")" = 1; }
no_row() { test "$(sql "SELECT COUNT(*) FROM photos WHERE path='$(q "$1")'")" = 0; }
thumb_of() { echo "$DATA/thumbnails/v3_$(printf '%s' "$1" | md5sum | cut -c1-12).jpg"; }
batches() { grep -c "\[AutoIndexer\] Processing batch of" "$A_DIR/err.txt"; }

serve() {  # serve WHY: starts (again) on the same data folder; the UI's ready signal starts the model load
  check "$1" start_serve A QUILLMERE_IPC_TOKEN=a QUILLMERE_MODEL_DIR= QUILLMERE_TEST_PROC_ROOT="$WORK/proc" \
    QUILLMERE_TEST_MOUNT_AREA="$WORK/media" QUILLMERE_TEST_POWER_ROOT="$WORK/power"
  ipc "$A_PORT" a notify_ui_ready '{}' >/dev/null
}
serve "instance starts"
check "event stream open" events_stream "$A_PORT" a "$WORK/events.txt" 300
check "the auto-indexer starts" wait_log "$A_DIR/err.txt" "[AutoIndexer] Started, watching 2 dirs, delay=1s, batch=20" 60
check "start-up no longer calls it not available" bash -c "! grep -q 'auto-indexer: not available' '$A_DIR/err.txt'"
check "no change journal: the start-up says so in its own words and scans" \
  wait_log "$A_DIR/err.txt" "[AutoIndexer] USN 不可用（非 Windows/非 NTFS/无日志），回退全量扫描" 30
check "a photo added while closed gets its row and vector" wait_for 120 has_vector "$PHOTOS/pre.jpg"
check "so does the drive's photo" wait_for 60 has_vector "$USB/u.jpg"

photo "$WORK/src/new.jpg" '#408060'
cp "$WORK/src/new.jpg" "$PHOTOS/new.jpg"
check "a photo copied in gets a row and a vector" wait_for 60 has_vector "$PHOTOS/new.jpg"
check "and a thumbnail" test -s "$(thumb_of "$PHOTOS/new.jpg")"
# The batch's rows are written before its end is published: each state is waited for.
for s in started embedding done; do
  check "IndexState went through $s" wait_log "$WORK/events.txt" "\"auto_index_status\":\"$s\"" 30
done

before=$(batches)
for i in 1 2 3 4 5 6 7 8; do cp "$WORK/src/new.jpg" "$PHOTOS/burst.jpg"; done
check "a rewritten photo gets its row" wait_for 60 has_vector "$PHOTOS/burst.jpg"
check "many rewrites make one batch" test "$(( $(batches) - before ))" = 1
check "of one file" test "$(grep "\[AutoIndexer\] Processing batch of" "$A_DIR/err.txt" | tail -n1 | grep -c 'of 1 files')" = 1

before=$(batches)
head -c 60000 /dev/urandom >"$PHOTOS/notes.txt"
head -c 1000 /dev/urandom >"$PHOTOS/small.jpg"
cp "$WORK/src/new.jpg" "$PHOTOS/old/excluded.jpg"
cp "$WORK/src/new.jpg" "$PHOTOS/.Trash-1000/trashed.jpg"
photo "$WORK/src/marker.jpg" '#604080'
cp "$WORK/src/marker.jpg" "$PHOTOS/marker.jpg"
check "the marker is indexed" wait_for 60 has_row "$PHOTOS/marker.jpg"
check "unsupported, small, excluded and Trash files make no batch" test "$(( $(batches) - before ))" = 1
check "the marker's batch holds it alone" test "$(grep "\[AutoIndexer\] Processing batch of" "$A_DIR/err.txt" | tail -n1 | grep -c 'of 1 files')" = 1
for f in notes.txt small.jpg old/excluded.jpg .Trash-1000/trashed.jpg; do
  check "no row for $f" no_row "$PHOTOS/$f"
done

rm "$PHOTOS/new.jpg"
check "a deleted photo leaves the library" wait_for 30 no_row "$PHOTOS/new.jpg"
check "its thumbnail goes too" wait_for 10 test ! -e "$(thumb_of "$PHOTOS/new.jpg")"

# Photos added and deleted while closed; a full scan killed mid-way; a restart finishes it.
mkdir -p "$PHOTOS/many"
for i in $(seq 1 12); do photo "$WORK/src/m$i.jpg" "rgb($((i * 20)),90,$((250 - i * 15)))"; done
kill -KILL "$A_PID"
wait_gone "$A_PID" 10
cp "$WORK/src"/m[0-9]*.jpg "$PHOTOS/many/"
rm "$PHOTOS/pre.jpg"
rm -r "$USB"  # the drive is unplugged while closed
mountinfo unplugged
many() { sql "SELECT COUNT(*) FROM photos WHERE path LIKE '$PHOTOS/many/%'"; }
some_many() { test "$(many)" -ge 1; }
serve "the second instance starts"
curl -s -m 280 -H "Authorization: Bearer a" -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$A_PORT/ipc/embed_images_stream" >/dev/null &
PIDS+=($!)
check "the scan writes its first rows" wait_for 120 some_many
kill -KILL "$A_PID"
wait_gone "$A_PID" 10
echo "rows of the folder at the kill: $(many)"
serve "the third instance starts"
all_many() { test "$(sql "SELECT COUNT(*) FROM photos WHERE path LIKE '$PHOTOS/many/%' AND has_embedding=1")" = 12; }
check "after the restart every photo of the folder has its row and vector" wait_for 180 all_many
check "no photo is doubled" test "$(sql 'SELECT COUNT(*) FROM photos')" = "$(sql 'SELECT COUNT(DISTINCT path) FROM photos')"
check "a photo deleted while closed is purged at the next start" wait_for 60 no_row "$PHOTOS/pre.jpg"
check "the photos that stayed keep their rows" has_row "$PHOTOS/marker.jpg"
check "an unplugged drive purges nothing" has_row "$USB/u.jpg"
# This start's reconcile may still be on its way: the photo deleted while closed can have gone in
# the second start already, when that one's scan got far before its kill.
purge_refused() { grep -q "volume_unreachable\|对账删除清理完成，实际清理 0 个" "$A_DIR/err.txt"; }
check "its purge was refused for the drive" wait_for 60 purge_refused

# Unplugged: photos that arrive wait for mains.
power_is() { ipc "$A_PORT" a get_power_state '{}' | grep -qF "\"on_battery\":$1,\"battery_percent\":$2.0,"; }
pauses() { grep -c "\[AutoIndexer\] backfill paused (battery)" "$A_DIR/err.txt"; }
# The watch's first look at the tree comes from its own thread once the server is up.
check "the power state comes from the fake tree" wait_for 30 power_is false 80
# The restart's own batch (the photos its reconcile found without a row) ends before the battery:
# one still running would report its end over the pause, one still waiting would join the held photos.
settled() {
  local queued
  queued="$(sed -n 's/.*\[AutoIndexer\] 对账扫描完成（新增入队 \([0-9]*\) .*/\1/p' "$A_DIR/err.txt" | head -n1)"
  [[ -n "$queued" ]] && { ((queued == 0)) || (($(batches) >= 1)); } &&
    test "$(batches)" = "$(grep -cE '\[AutoIndexer\] (Batch done|Batch stopped|Batch embed failed)' "$A_DIR/err.txt")"
}
check "the indexer is idle before the battery" wait_for 120 settled
# Its closing line counts the photos it removed, not the unplugged drive's that it kept.
removed_said() {
  local said purged
  said="$(sed -n 's/.*\[AutoIndexer\] 对账扫描完成（新增入队 [0-9]* \/ 删除 \([0-9]*\)）.*/\1/p' "$A_DIR/err.txt" | head -n1)"
  purged="$(sed -n 's/.*\[AutoIndexer\] 对账删除清理完成，实际清理 \([0-9]*\) 个.*/\1/p' "$A_DIR/err.txt" | head -n1)"
  echo "the closing line says ${said:-nothing} removed, the purge ${purged:-0}"
  [[ -n "$said" && "$said" == "${purged:-0}" ]]
}
check "the reconcile's closing line counts only the photos it removed" removed_said
photo "$WORK/src/b1.jpg" '#705050'
photo "$WORK/src/b2.jpg" '#507050'
power battery 50
check "unplugged, the power watch says so" wait_log "$A_DIR/err.txt" "[PowerWatch] on-battery → backfill paused" 10
before=$(batches)
cp "$WORK/src/b1.jpg" "$WORK/src/b2.jpg" "$PHOTOS/"
check "the indexer pauses for the battery" wait_log "$A_DIR/err.txt" "[AutoIndexer] backfill paused (battery)" 30
shows_pause() { ipc "$A_PORT" a get_index_state '{}' | grep -qF '"auto_index_status":"paused_battery"'; }
check "and shows it" shows_pause
# Three more samples of the watch (the battery runs down) span two of the indexer's one-second
# looks at the power state, so the checks below see it look again while still on battery.
for p in 49 48 47; do
  power battery "$p"
  check "the battery reads $p %" wait_for 10 power_is true "$p"
done
check "the pause is said once" test "$(pauses)" = 1
check "no batch runs on battery" test "$(batches)" = "$before"
held() { no_row "$PHOTOS/b1.jpg" && no_row "$PHOTOS/b2.jpg"; }
both_rows() { has_row "$PHOTOS/b1.jpg" && has_row "$PHOTOS/b2.jpg"; }
check "both photos are held" held
power mains 47
check "back on mains the indexer resumes" wait_for 30 both_rows
check "in one batch" test "$(( $(batches) - before ))" = 1
check "of both photos" test "$(grep "\[AutoIndexer\] Processing batch of" "$A_DIR/err.txt" | tail -n1 | grep -c 'of 2 files')" = 1
check "the watch said so" grep -qF "[PowerWatch] AC restored → backfill resumes" "$A_DIR/err.txt"
check "still one pause" test "$(pauses)" = 1
kill -TERM "$A_PID"
check "exits on SIGTERM" wait_gone "$A_PID" 30
finish
