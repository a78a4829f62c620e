#!/usr/bin/env bash
# Indexing with the data folder on a small tmpfs that fills up (ballast leaves it a few hundred
# KiB): the run meets the full disk, waits and keeps saying so in its progress, and never ends
# while photos are unwritten; the ballast is removed and the same run goes on by itself within
# a minute, and the library ends as a clean run's (library_check.py), where a photo whose
# thumbnail the full disk refused holds the vector of the photo itself, as a clean run that can
# write no thumbnail stores it (which thumbnails meet the full disk depends on the machine's
# timing). A tmpfs needs root:
# without it the script says so and exits 77, which CTest reports as skipped.
# Usage: disk_full.sh QUILLMERE_BIN TINY_CLIP_DIR
source "$(dirname "$0")/../e2e/lib.sh"
MODELS="$2"
CHECK="$(cd "$(dirname "$0")" && pwd)/library_check.py"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS"
for i in $(seq 1 16); do
  convert -size 1024x768 xc:"rgb($((i * 14)),120,$((230 - i * 11)))" -attenuate 0.4 +noise Gaussian -quality 92 "$PHOTOS/p$i.jpg"
done
prepare() {  # prepare DATA: the tiny models and the settings
  mkdir -p "$1/models"
  cp "$MODELS/image_encoder_dml.onnx" "$MODELS/text_encoder.onnx" "$MODELS/vocab.txt" "$1/models/"
  printf '{"image_dirs":["%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$PHOTOS" >"$1/config.json"
}
index() {  # index PORT: the run, answered at its end
  curl -s -m 280 -H 'Authorization: Bearer t' -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$1/ipc/embed_images_stream"
}
serve() {
  start_serve "$1" QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= QUILLMERE_EMBED_BATCH=4 || return 1
  local port="${1}_PORT" dir="${1}_DIR"
  ipc "${!port}" t notify_ui_ready '{}' >/dev/null
  wait_log "${!dir}/err.txt" "[MlService] Models loaded, service ready" 120
}

prepare "$WORK/REF/data/quillmere"
check "the clean run starts" serve REF
check "the clean run indexes" test "$(index "$REF_PORT")" = '{"status":"started"}'
kill -TERM "$REF_PID"
wait_gone "$REF_PID" 60
# The same clean run with a file where the thumbnail folder goes: every vector is read from
# the photo itself.
prepare "$WORK/BARE/data/quillmere"
touch "$WORK/BARE/data/quillmere/thumbnails"
check "the clean run without thumbnails starts" serve BARE
check "the clean run without thumbnails indexes" test "$(index "$BARE_PORT")" = '{"status":"started"}'
kill -TERM "$BARE_PID"
wait_gone "$BARE_PID" 60

SMALL="$WORK/FULL/data"
mkdir -p "$SMALL"
if ! mount -t tmpfs -o size=48m tmpfs "$SMALL" 2>"$WORK/mount.txt"; then
  echo "skip: no tmpfs can be mounted here ($(cat "$WORK/mount.txt")): the full-disk run is left out"
  ((FAILS)) && finish
  exit 77
fi
# A failed run keeps its logs, events and library for a look afterwards (the work dir goes).
keep_on_failure() {
  ((FAILS)) || return 0
  local kept
  kept="$(mktemp -d /tmp/qm-disk-full-kept.XXXXXX)"
  cp "$WORK"/*.txt "$kept/" 2>/dev/null
  for name in REF FULL; do cp "$WORK/$name/err.txt" "$kept/$name-err.txt" 2>/dev/null; done
  cp "$SMALL"/quillmere/photo_db.sqlite* "$SMALL/quillmere/vec.f16" "$kept/" 2>/dev/null
  echo "kept: $kept" >&2
}
trap 'keep_on_failure; umount -l "$SMALL" 2>/dev/null; cleanup' EXIT
prepare "$SMALL/quillmere"
check "the server starts on the small file system" serve FULL
# What the server wrote at start stays; the ballast takes all but 300 KiB.
free_kib=$(df -k --output=avail "$SMALL" | tail -1)
fallocate -l $(((free_kib - 300) * 1024)) "$SMALL/ballast" 2>/dev/null ||
  dd if=/dev/zero of="$SMALL/ballast" bs=1k count=$((free_kib - 300)) status=none
check "the event stream is open" events_stream "$FULL_PORT" t "$WORK/full-events.txt" 400
index "$FULL_PORT" >"$WORK/full-run.txt" &
RUN=$!
# The run's own progress says the disk is full (a log on that same disk may not get the line).
FULL_TEXT='No space left on device|磁盘空间不足|disk is full'
said_full() { grep '"is_running":true' | grep -qE "\"error\":\"[^\"]*($FULL_TEXT)"; }
progress_said() { grep -A1 '^event: embed-progress' "$WORK/full-events.txt" | said_full; }
last_progress() { grep -A1 '^event: embed-progress' "$WORK/full-events.txt" | grep '^data:' | tail -n 1; }
ended() { grep -A1 '^event: embed-progress' "$WORK/full-events.txt" | grep -q '"is_running":false'; }
check "the run's progress carries the full disk's error while it runs" wait_for 120 progress_said
check "the server still answers on a full disk" grep -q '^200 ' <<<"$(ipc "$FULL_PORT" t get_photo_total '{}')"
# Past a retry on the full disk (each retry says the error again): still running, still saying
# so, nothing ended as done.
full_progresses() { grep -A1 '^event: embed-progress' "$WORK/full-events.txt" | grep '^data:' | grep -cE "\"error\":\"[^\"]*($FULL_TEXT)"; }
full_seen="$(full_progresses)"
retried() { test "$(full_progresses)" -gt "$full_seen"; }
check "the run tries the full disk again" wait_for 60 retried
check "the run waits on the full disk instead of ending (answered: $(cat "$WORK/full-run.txt"))" test ! -s "$WORK/full-run.txt"
check "no progress says the run ended while the disk is full" eval '! ended'
check "the latest progress still says the disk is full" eval 'last_progress | said_full'
held="$(sqlite3 "$SMALL/quillmere/photo_db.sqlite" 'SELECT COUNT(*) FROM photos WHERE has_embedding = 1' 2>/dev/null || echo '?')"
check "photos were left to write when the disk filled (with vectors: $held of 16)" test "$held" != 16
rm -f "$SMALL/ballast"
freed=$SECONDS
# The same run goes on by itself: no command is sent until it has written every photo.
all_written() { test "$(sqlite3 "$SMALL/quillmere/photo_db.sqlite" 'SELECT COUNT(*) FROM photos WHERE has_embedding = 1' 2>/dev/null)" = 16; }
check "the first run writes every photo within a minute of the room coming back" wait_for 60 all_written
echo "room again: every photo written after $((SECONDS - freed)) s"
check "and then ends" wait_for 60 test -s "$WORK/full-run.txt"
wait "$RUN"
closing="$(last_progress)"
check "its closing progress ends the run with no error ($closing)" eval 'grep -q "\"is_running\":false" <<<"$closing" && grep -q "\"error\":null" <<<"$closing"'
kill -TERM "$FULL_PID"
check "the server exits" wait_gone "$FULL_PID" 60
check "the library is a clean run's" /usr/bin/python3 "$CHECK" "$SMALL/quillmere" "$WORK/REF/data/quillmere" \
  --or-unthumbnailed "$WORK/BARE/data/quillmere"
echo "disk full: $(grep -cE 'No space left on device|磁盘空间不足' "$FULL_DIR/err.txt") log lines said it; the run ended: $(cat "$WORK/full-run.txt")"
finish
