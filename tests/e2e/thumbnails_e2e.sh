#!/usr/bin/env bash
# Thumbnails in quillmere --serve end to end: a generated folder is indexed, every photo gets
# its thumbnail and BlurHash, tiny thumbnails are made on request, /asset serves them, and the
# thumbnail-ready and blurhash-ready events reach /events. Then the persistent queue: batches
# waiting in tasks.db survive a kill -9 in the middle and a SIGTERM during generation (which
# exits in time and saves the BlurHash cache), and a third start finishes them, each batch
# exactly once; a corrupt photo fails alone inside its batch, and a batch whose payload cannot
# be read is retried and then dead-lettered.
# Usage: thumbnails_e2e.sh QUILLMERE_BIN
source "$(dirname "$0")/lib.sh"

PH="$WORK/photos"
mkdir -p "$PH"
n=0
for hex in '#b03030' '#30a040' '#3050c0' '#c0a020' '#8040a0' '#20a0a0' '#d07030' '#606060'; do
  n=$((n + 1))
  convert -size 1024x768 "xc:$hex" -attenuate 0.15 +noise Gaussian -quality 92 "$PH/p$n.jpg"
done
exiv2 -M"set Exif.Image.Orientation 6" "$PH/p8.jpg"
convert -size 640x480 xc:'#4070a0' -attenuate 0.3 +noise Gaussian "$PH/pic.png"
# A JPEG start and nothing decodable after it, large enough to count as a photo.
{ printf '\xFF\xD8\xFF\xE0'; head -c 60000 /dev/zero | tr '\0' 'c'; } >"$PH/corrupt.jpg"
GOOD=(p1.jpg p2.jpg p3.jpg p4.jpg p5.jpg p6.jpg p7.jpg p8.jpg pic.png)

DATA="$WORK/A/data/quillmere"
THUMBS="$DATA/thumbnails"
mkdir -p "$DATA"
printf '{"image_dirs":["%s"]}' "$PH" >"$DATA/config.json"

thumb_of() { printf '%s/v3_%s.jpg' "$THUMBS" "$(printf '%s' "$1" | md5sum | cut -c1-12)"; }
is_jpeg() { [[ "$(head -c 3 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" == ffd8ff ]]; }
size_of() { identify -format '%w %h' "$1" 2>/dev/null; }
urlenc() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
ipc_long() {  # like ipc, for commands that run long (indexing)
  curl -s -m 240 -o "$WORK/body" -w '%{http_code}' -H "Authorization: Bearer $2" \
    -H 'Content-Type: application/json' -d "$4" "http://127.0.0.1:$1/ipc/$3" >"$WORK/status"
  echo "$(cat "$WORK/status") $(cat "$WORK/body")"
}
json_paths() {  # json_paths NAME... -> a JSON list of the photos' paths
  local out="" f
  for f in "$@"; do out+="${out:+,}\"$PH/$f\""; done
  printf '[%s]' "$out"
}
# PID N: the queue's N executor threads are there, all in the idle scheduling class. Each
# thread names and lowers itself when it starts, after the scheduler's log line, so this is
# waited for.
queue_threads_in_background() {
  local threads
  threads="$(ps -L -o cls=,comm= -p "$1" | grep -E ' thumb-queue-[0-9]+$')"
  [[ "$(grep -c . <<<"$threads")" == "$2" ]] && ! grep -qvE '^ *IDL ' <<<"$threads"
}
count_keys() { /usr/bin/python3 -c 'import json, sys; print(len(json.loads(sys.stdin.read().split(" ", 1)[1])))'; }

# ---- Indexing, serving and the events ----
check "server starts" start_serve A QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1
P="$A_PORT"
check "event stream open" events_stream "$P" t "$WORK/events.txt" 200
check "UI ready answers" test "$(ipc "$P" t notify_ui_ready '{}')" = "200 null"
check "library database opened" wait_log "$A_DIR/err.txt" "[Startup] 只读元数据库已就绪" 60
check "scheduler started on tasks.db in the data folder" \
  grep -qF "[TaskScheduler] Building scheduler, db_path=$DATA/tasks.db" "$A_DIR/err.txt"
concurrency="$(sed -n 's/^.*\[TaskScheduler\] Building scheduler, .*concurrency=\([0-9]*\).*$/\1/p' "$A_DIR/err.txt" | head -n1)"
check "the queue's executor threads run at background priority" \
  wait_for 20 queue_threads_in_background "$A_PID" "${concurrency:-0}"
r="$(ipc_long "$P" t embed_images_stream '{}')"
check "indexing runs to its end" grep -q '^200 ' <<<"$r"

# Indexing makes each batch's thumbnails through the queue before it decodes the batch.
for f in "${GOOD[@]}"; do
  check "$f has its thumbnail" is_jpeg "$(thumb_of "$PH/$f")"
done
check "the corrupt photo has none" test ! -e "$(thumb_of "$PH/corrupt.jpg")"
check "its indexing batch logged it as failed" grep -qF "[ThumbnailTask] Failed: $PH/corrupt.jpg error=" "$A_DIR/err.txt"
# The grid asks for the page: existing thumbnails at once, the corrupt JPEG stands for itself,
# and that failure is remembered, so the next call answers it without a new attempt.
r="$(ipc_long "$P" t get_images_batch "{\"paths\":$(json_paths "${GOOD[@]}" corrupt.jpg)}")"
check "the page is answered for every photo" test "$(count_keys <<<"$r")" = $((${#GOOD[@]} + 1))
check "the corrupt photo stands for itself" grep -qF "\"$PH/corrupt.jpg\":{\"path\":\"$PH/corrupt.jpg\"}" <<<"$r"
r="$(ipc "$P" t get_images_batch "{\"paths\":$(json_paths "${GOOD[@]}" corrupt.jpg),\"existingOnly\":true}")"
check "existing thumbnails answered without generation" test "$(count_keys <<<"$r")" = $((${#GOOD[@]} + 1))
check "the answer names the thumbnail file" grep -qF "\"$PH/p1.jpg\":{\"path\":\"$(thumb_of "$PH/p1.jpg")\"}" <<<"$r"
check "a thumbnail is 400 pixels on its longer side" test "$(size_of "$(thumb_of "$PH/p1.jpg")")" = "400 300"
check "a turned photo is turned once" test "$(size_of "$(thumb_of "$PH/p8.jpg")")" = "300 400"

A_AUTH=(-H "Authorization: Bearer t")
curl -s -m 10 "${A_AUTH[@]}" -o "$WORK/served.jpg" "http://127.0.0.1:$P/asset?path=$(urlenc "$(thumb_of "$PH/p2.jpg")")"
check "/asset serves the thumbnail" cmp -s "$WORK/served.jpg" "$(thumb_of "$PH/p2.jpg")"

# A thumbnail made on request is announced.
rm -f "$(thumb_of "$PH/p3.jpg")"
r="$(ipc_long "$P" t get_image "{\"path\":\"$PH/p3.jpg\"}")"
check "get_image makes the missing thumbnail" test "$r" = "200 {\"path\":\"$(thumb_of "$PH/p3.jpg")\"}"
check "thumbnail-ready reaches /events" wait_log "$WORK/events.txt" \
  "{\"path\":\"$PH/p3.jpg\",\"thumbnail\":\"$(thumb_of "$PH/p3.jpg")\"}" 20

r="$(ipc_long "$P" t get_tiny_image "{\"path\":\"$PH/p4.jpg\"}")"
tiny="$(sed -n 's/^200 {"path":"\(.*\)"}$/\1/p' <<<"$r")"
check "get_tiny_image answers the tiny file" test "$tiny" = "${THUMBS}/v3_$(printf '%s' "$PH/p4.jpg" | md5sum | cut -c1-12)_tiny.jpg"
curl -s -m 10 "${A_AUTH[@]}" -o "$WORK/tiny.jpg" "http://127.0.0.1:$P/asset?path=$(urlenc "$tiny")"
check "/asset serves the 32x32 tiny thumbnail" test "$(size_of "$WORK/tiny.jpg")" = "32 32"
r="$(ipc "$P" t get_tiny_image "{\"path\":\"$PH/pic.png\"}")"
check "no tiny thumbnail of a PNG" test "$r" = '422 "Failed to get image info"'
r="$(ipc "$P" t get_tiny_image '{"path":"/etc/passwd"}')"
check "no tiny thumbnail outside the library" grep -q '^422 ' <<<"$r"

# BlurHashes: a photo added after indexing has none yet; it arrives as an event.
cp "$PH/p5.jpg" "$PH/late.jpg"
ipc "$P" t ensure_blurhashes "{\"paths\":$(json_paths "${GOOD[@]}" late.jpg corrupt.jpg)}" >/dev/null
check "blurhash-ready reaches /events" wait_log "$WORK/events.txt" "\"path\":\"$PH/late.jpg\"" 60
for _ in $(seq 1 300); do
  r="$(ipc "$P" t get_blurhashes "{\"paths\":$(json_paths "${GOOD[@]}" late.jpg corrupt.jpg)}")"
  [[ "$(count_keys <<<"$r")" == $((${#GOOD[@]} + 1)) ]] && break
  sleep 0.2
done
check "every good photo has its BlurHash" test "$(count_keys <<<"$r")" = $((${#GOOD[@]} + 1))
check "BlurHashes are 16 characters" grep -qE "\"$PH/p1.jpg\":\"[^\"]{16}\"" <<<"$r"
check "the corrupt photo has no BlurHash" bash -c '! grep -qF "corrupt.jpg" <<<"$1"' _ "$r"

kill -TERM "$A_PID"
check "idle server exits on SIGTERM" wait_gone "$A_PID" 10
check "the BlurHash cache was saved at exit" grep -qF "\"$PH/late.jpg\":" "$THUMBS/blurhashes.json"

# ---- The persistent queue across a kill, a SIGTERM and a restart ----
MANY="$WORK/many"
mkdir -p "$MANY"
convert -size 3000x2000 xc:'#806040' -attenuate 0.15 +noise Gaussian -quality 90 "$MANY/m00.jpg"
SEEDED=()
for b in $(seq 0 11); do SEEDED+=("seed_$b"); done
# Twelve batches of five photos (links of one picture, so every path is its own photo), one
# batch holding the corrupt photo, and one whose payload is cut off.
seed_queue() {
  /usr/bin/python3 - "$DATA/tasks.db" "$MANY" "$THUMBS" "$PH/corrupt.jpg" <<'PY'
import hashlib, json, os, sqlite3, sys, time
db, many, thumbs, corrupt = sys.argv[1:5]
def item(path, blurhash):
    key = hashlib.md5(path.encode()).hexdigest()[:12]
    return {"blurhash_path": blurhash, "file_size": None, "image_path": path,
            "thumb_path": f"{thumbs}/v3_{key}.jpg"}
batches = []
for b in range(12):
    items = []
    for i in range(5):
        path = f"{many}/m{b}-{i}.jpg"
        if not os.path.exists(path):
            os.link(f"{many}/m00.jpg", path)
        items.append(item(path, ""))
    batches.append((f"seed_{b}", json.dumps({"images": items})))
batches.append(("with_corrupt", json.dumps({"images": [item(corrupt, None), item(f"{many}/m00.jpg", None)]})))
batches.append(("unreadable", '{"images": [tru'))
now = int(time.time() * 1000)
con = sqlite3.connect(db)
with con:
    for key, payload in batches:
        con.execute("INSERT INTO tasks(module,type,key,label,grp,class_word,priority,payload,read_bytes,write_bytes,"
                    "state,attempts,next_run_ms,created_ms) VALUES('thumbnails','thumbnail',?,?,'backfill','backfill',"
                    "0,?,0,0,'pending',0,?,?)", (key, key, payload, now, now))
PY
}
# The seeded photos whose thumbnail file is missing or does not start like a JPEG.
missing_thumbnails() {
  /usr/bin/python3 - "$MANY" "$THUMBS" <<'PY'
import glob, hashlib, sys
many, thumbs = sys.argv[1:3]
bad = 0
for path in glob.glob(f"{many}/m*-*.jpg"):
    try:
        with open(f"{thumbs}/v3_{hashlib.md5(path.encode()).hexdigest()[:12]}.jpg", "rb") as f:
            bad += f.read(3) != b"\xff\xd8\xff"
    except OSError:
        bad += 1
print(bad)
PY
}
check "batches seeded into tasks.db" seed_queue

completions() { grep -ohE "\[TaskQueue\] [a-z_0-9]+ completed" "$@" 2>/dev/null | awk '{print $2}'; }
wait_completions() {  # wait_completions LOG N SECONDS: at least N completions of seeded batches in LOG
  local end=$((SECONDS + $3))
  until (($(completions "$1" | grep -c '^seed_') >= $2)); do
    ((SECONDS >= end)) && return 1
    sleep 0.05
  done
}
live_tasks() { sqlite3 "$DATA/tasks.db" "SELECT COUNT(*) FROM tasks WHERE state IN ('pending','running')"; }

# Same data folder, three starts in turn (each one is its own instance once the last is gone).
restart() {  # restart NAME
  local name="$1"
  mkdir -p "$WORK/$name"
  rm -rf "$WORK/$name/data"
  ln -s "$WORK/A/data" "$WORK/$name/data"
  start_serve "$name" QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1
}

check "first start over the seeded queue" restart K
check "a seeded batch completes" wait_completions "$K_DIR/err.txt" 1 120
kill -KILL "$K_PID"
check "killed in the middle of the queue" wait_gone "$K_PID" 10
left="$(live_tasks)"
check "batches are left after the kill" test "$left" -gt 2

check "second start" restart S
# One completion, not more: the kill left few batches, and the point is a SIGTERM while they run.
check "the second start goes on with the queue" wait_completions "$S_DIR/err.txt" 1 120
check "generation is still under way" test "$(live_tasks)" -gt 0
# A photo still being made holds the exit up to its 3 s limit. The kernel then ends the process
# in its last thread, often a queue thread at nice 19: beside a busy loop of the same session
# that took seconds more, which is one reason lib.sh gives the server a session of its own.
kill -TERM "$S_PID"
check "SIGTERM during generation exits within the graceful-exit limit" wait_gone "$S_PID" 5
wait "$S_PID"; rc=$?
check "SIGTERM exit status 0" test "$rc" = 0
check "shutdown saved the BlurHash cache" grep -qF "[BlurHash] Saved " "$S_DIR/err.txt"
done_in_s="$(completions "$S_DIR/err.txt" | grep '^seed_' | head -n1)"
check "a photo of a batch done in the second start has its saved BlurHash" \
  grep -qF "\"$MANY/m${done_in_s#seed_}-0.jpg\":" "$THUMBS/blurhashes.json"

check "third start" restart F
for _ in $(seq 1 1200); do
  [[ "$(live_tasks)" == 0 ]] && break
  sleep 0.1
done
check "the queue finishes" test "$(live_tasks)" = 0
all_done="$(completions "$K_DIR/err.txt" "$S_DIR/err.txt" "$F_DIR/err.txt" | sort)"
# The kill can land between a batch's commit and its log line, so a batch of the killed start
# may have left no line; none may have run to its end twice.
for key in "${SEEDED[@]}" with_corrupt; do
  c="$(grep -cx "$key" <<<"$all_done")"
  check "$key completed at most once" test "$c" -le 1
done
check "the batches of the later starts left their lines" \
  test "$(completions "$S_DIR/err.txt" "$F_DIR/err.txt" | grep -c '^seed_')" -ge 1
check "every seeded photo has its thumbnail" test "$(missing_thumbnails)" = 0
check "the corrupt photo is logged as failed" \
  grep -qF "[ThumbnailTask] Failed: $PH/corrupt.jpg error=" "$K_DIR/err.txt" "$S_DIR/err.txt" "$F_DIR/err.txt"
check "and has no thumbnail" test ! -e "$(thumb_of "$PH/corrupt.jpg")"
check "its batch mate was made" is_jpeg "$(thumb_of "$MANY/m00.jpg")"
check "the unreadable batch is dead-lettered after its attempts" \
  test "$(sqlite3 "$DATA/tasks.db" "SELECT state || ' ' || attempts FROM tasks WHERE key='unreadable'")" = "dead 3"
check "its retries were logged" grep -qF "[TaskQueue] unreadable dead-lettered after 3 attempts" "$F_DIR/err.txt" \
  "$S_DIR/err.txt" "$K_DIR/err.txt"
kill -TERM "$F_PID"
check "third start exits" wait_gone "$F_PID" 10
for log in "$A_DIR/err.txt" "$K_DIR/err.txt" "$S_DIR/err.txt" "$F_DIR/err.txt"; do
  check "nothing crashed ($(basename "$(dirname "$log")"))" bash -c '! grep -qE "AddressSanitizer|runtime error:|Segmentation" "$1"' _ "$log"
done
finish
