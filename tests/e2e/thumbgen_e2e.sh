#!/usr/bin/env bash
# Thumbnail generation, cache clearing and display previews in quillmere --serve, on one server:
# a generated folder gets every missing thumbnail through start_thumbnail_generation while the
# ThumbnailGenState watch on /events goes queued → processing → done with counters that add up;
# a second start during a run answers at once; a stop ends a run as cancelled; the cache is
# cleared by rename with both events and the queue works afterwards; previews come in the size
# steps, are reused, remade after a change and made once for concurrent requests; a CMYK JPEG
# decodes, a JPEG neither decoder reads names both failures; a kill -9 during a run and a
# restart finish the queue. Last, the idle fill-in after the text-recognition backfill leaves a
# small gap alone and fills a large one.
# Usage: thumbgen_e2e.sh QUILLMERE_BIN
source "$(dirname "$0")/lib.sh"

PH="$WORK/photos"
mkdir -p "$PH/sub"
for i in $(seq 1 10); do
  convert -size 1024x768 "xc:rgb($((i * 13)),$((200 - i * 7)),120)" -attenuate 0.15 +noise Gaussian -quality 92 \
    "$PH/$([[ $i -gt 8 ]] && echo sub/)p$i.jpg"
done
convert -size 1024x768 'xc:rgb(200,30,30)' -attenuate 0.15 +noise Gaussian -colorspace CMYK -quality 92 "$PH/cmyk.jpg"
{ printf '\xFF\xD8\xFF\xE0'; head -c 60000 /dev/zero | tr '\0' 'c'; } >"$PH/corrupt.jpg"
convert -size 8400x600 'xc:rgb(40,90,160)' -attenuate 0.1 +noise Gaussian -quality 90 "$PH/wide.jpg"
convert -size 900x600 'xc:rgb(90,160,40)' -attenuate 0.2 +noise Gaussian -compress none "$PH/small.tiff"
PHOTOS=14

DATA="$WORK/A/data/quillmere"
THUMBS="$DATA/thumbnails"
mkdir -p "$DATA"
# Automatic indexing off: its start-up walk would make these thumbnails beside the runs this
# script times, stops and kills.
printf '{"image_dirs":["%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$PH" >"$DATA/config.json"

json_field() { /usr/bin/python3 -c 'import json, sys; v = json.loads(sys.stdin.read().split(" ", 1)[1]); print(v[sys.argv[1]])' "$1"; }
ipc_long() {
  curl -s -m 240 -H "Authorization: Bearer t" -H 'Content-Type: application/json' -d "$2" \
    -w ' %{http_code}' "http://127.0.0.1:$P/ipc/$1"
}
state_is() { ipc "$P" t get_thumbnail_gen_state '{}' | grep -qF "$1"; }
# The non-empty statuses of the watch events in order, repeats folded. The watch throttles its
# events, so a "queued" that follows another event closely is folded into the next one.
watch_statuses() {
  grep -A1 '^event: bridge:watch:ThumbnailGenState' "$WORK/events.txt" | sed -n 's/^data: .*"status":"\([a-z][a-z]*\)".*$/\1/p' | uniq | tr '\n' ' '
}
thumb_files() { find "$THUMBS" -maxdepth 1 -name 'v3_*.jpg' ! -name '*_tiny.jpg' | wc -l; }

# A slow duty share keeps a run long enough to be met by a second start and a stop.
check "server starts" start_serve A QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1 QUILLMERE_BG_DUTY=0.15
P="$A_PORT"
check "event stream open" events_stream "$P" t "$WORK/events.txt" 400
check "UI ready answers" test "$(ipc "$P" t notify_ui_ready '{}')" = "200 null"
check "the UI's status call is served" grep -q '^200 {"running":' <<<"$(ipc "$P" t thumbnail_gen_status '{}')"
check "the UI's prefetch call is served" test "$(ipc "$P" t prefetch_thumbnails '{"paths":[]}')" = "200 null"
check "every photo of the folder is listed once" \
  test "$(ipc "$P" t get_all_image_paths '{}' | grep -o '"/' | wc -l)" = "$PHOTOS"

# ---- A run, a second start during it, its events ----
ipc_long start_thumbnail_generation '{}' >"$WORK/run1" &
check "the run is under way" wait_for 60 state_is '"running":true'
t0=$SECONDS
second="$(ipc "$P" t start_thumbnail_generation '{}')"
check "a second start answers at once with [0,0]" test "$second" = "200 [0,0]"
check "... without waiting for the run" test $((SECONDS - t0)) -lt 5
check "the first run ends" wait_for 240 test -s "$WORK/run1"
read -r generated failed code < <(sed 's/^\[\([0-9]*\),\([0-9]*\)\] \([0-9]*\)$/\1 \2 \3/' "$WORK/run1")
check "the run answers [generated, failed]" test "$code" = 200
check "its counters cover every photo" test "$((generated + failed))" = "$PHOTOS"
check "the second start made no second run" test "$(grep -c 'start_thumbnail_generation ignored' "$A_DIR/err.txt")" = 1
check "every readable photo has its thumbnail" test "$(thumb_files)" = $((PHOTOS - 1))
check "the CMYK JPEG has its thumbnail" test -s "$THUMBS/v3_$(printf '%s' "$PH/cmyk.jpg" | md5sum | cut -c1-12).jpg"
check "the unreadable JPEG names both decoders' failures" grep -qF '图片解码失败（无法获取图片信息 / 图片解码失败: ' "$A_DIR/err.txt"
# The start-up refresh may publish the state left from before (done) once the stream is open.
check "the watch went queued → processing → done" wait_for 30 eval '[[ "$(watch_statuses)" =~ ^(done\ )?(queued\ )?processing\ done\ $ ]]'
echo "the watch's statuses: $(watch_statuses)"
s="$(ipc "$P" t get_thumbnail_gen_state '{}')"
check "the final state adds up" test "$(json_field completed <<<"$s")" = "$PHOTOS" -a "$(json_field running <<<"$s")" = False

# ---- Clearing, then a stopped run, then a run that finishes the rest ----
r="$(ipc "$P" t clear_thumbnail_cache '{}')"
check "the cache is cleared" grep -q '^200 [1-9][0-9]*$' <<<"$r"
check "thumbnail-cache-cleared sent" wait_log "$WORK/events.txt" "event: thumbnail-cache-cleared" 10
check "thumbnail-purge-finished sent" wait_log "$WORK/events.txt" "event: thumbnail-purge-finished" 60
check "the stats follow the purge: nothing cached, the marker not counted" grep -qF '"count":0,"size_bytes":0,' <<<"$(ipc "$P" t get_thumbnail_cache_stats '{}')"
check "the stats say the purge ended" grep -qF '"purging":false,"purge_remaining":0}' <<<"$(ipc "$P" t get_thumbnail_cache_stats '{}')"
check "the moved-aside folder is gone" test -z "$(find "$DATA" -maxdepth 1 -name 'thumbnails_old_*')"
check "the queue stays outside the cleared folder" test -s "$DATA/tasks.db"
ipc_long start_thumbnail_generation '{}' >"$WORK/run2" &
check "a new run is under way" wait_for 60 state_is '"status":"processing"'
check "stop answers null" test "$(ipc "$P" t stop_thumbnail_generation '{}')" = "200 null"
check "the stopped run ends" wait_for 60 test -s "$WORK/run2"
check "it ends as cancelled" wait_for 10 state_is '"status":"cancelled"'
check "... and not running" state_is '"running":false'
# ---- After the clear and the stop: a kill -9 during a run, and a restart that finishes the queue ----
# Every thumbnail missing again, so this run lasts as long as the first one.
check "the cache is cleared once more" grep -q '^200 [0-9]*$' <<<"$(ipc "$P" t clear_thumbnail_cache '{}')"
ipc_long start_thumbnail_generation '{}' >/dev/null &
check "a run after the stop is under way" wait_for 60 state_is '"status":"processing"'
kill -KILL "$A_PID"
check "the killed server is gone" wait_gone "$A_PID" 10
check "the server starts again" start_serve A QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1
P="$A_PORT"
queue_empty() { test "$(sqlite3 "$DATA/tasks.db" 'SELECT COUNT(*) FROM tasks' 2>/dev/null)" = 0; }
check "the queue finishes the batches left in tasks.db" wait_for 120 queue_empty
# The killed run had handed every photo to the queue before it showed "processing", and the queue
# loses none of its work to a kill: the restart alone makes every readable photo's thumbnail.
echo "after the restart: $(thumb_files) thumbnails"
check "the restart makes every thumbnail the killed run had queued" test "$(thumb_files)" = $((PHOTOS - 1))
r="$(ipc_long start_thumbnail_generation '{}')"
check "only the unreadable photo is tried again afterwards" grep -qE '^\[(1,0|0,1)\] 200$' <<<"$r"

# ---- Display previews ----
preview() { ipc "$P" t get_preview_image "{\"path\":\"$1\",\"background\":${3:-false},\"targetPx\":$2}"; }
path_of() { sed -n 's/^200 {"path":"\([^"]*\)","is_preview":true}$/\1/p'; }
r="$(preview "$PH/p1.jpg" 1920)"
check "a moderate JPEG passes as it is" test "$r" = "200 {\"path\":\"$PH/p1.jpg\",\"is_preview\":false}"
for step in "1920 1920" "2560 2560" "3201 3840"; do
  read -r asked side <<<"$step"
  f="$(preview "$PH/wide.jpg" "$asked" | path_of)"
  check "targetPx $asked gives a $side preview" test "$(identify -format '%w' "$f" 2>/dev/null)" = "$side"
done
first="$(preview "$PH/wide.jpg" 2560 | path_of)"
check "the preview sits in the preview folder" test "$(dirname "$first")" = "$DATA/previews"
n_before="$(grep -c "\[Preview\] generated \"$PH/wide.jpg\"" "$A_DIR/err.txt")"
check "a second request reuses it" test "$(preview "$PH/wide.jpg" 2560 | path_of)" = "$first"
check "... without a new generation" test "$(grep -c "\[Preview\] generated \"$PH/wide.jpg\"" "$A_DIR/err.txt")" = "$n_before"
touch -d '2 minutes ago' "$PH/wide.jpg"
preview "$PH/wide.jpg" 2560 >"$WORK/pa" &
preview "$PH/wide.jpg" 2560 true >"$WORK/pb"
wait $!
a="$(path_of <"$WORK/pa")"
b="$(path_of <"$WORK/pb")"
check "a changed photo gets a new preview" test -n "$a" -a "$a" != "$first"
check "the stale one is purged" test ! -e "$first"
check "two concurrent requests answer one preview" test "$a" = "$b"
check "... made once" test "$(grep -c "\[Preview\] generated \"$PH/wide.jpg\"" "$A_DIR/err.txt")" = $((n_before + 1))
f="$(preview "$PH/small.tiff" 2560 | path_of)"
check "a small TIFF gets a JPEG at its own size" test "$(identify -format '%m %w' "$f" 2>/dev/null)" = "JPEG 900"
check "a path outside the library is refused" grep -q '^422 ' <<<"$(preview /etc/hostname 2560)"
check "no temp file is left among the previews" test -z "$(find "$DATA/previews" -name '.*')"

kill -TERM "$A_PID"
check "the server exits" wait_gone "$A_PID" 30

# ---- The idle fill-in after the text-recognition backfill ----
# Each start's resume runs the whole-library text recognition, and its end starts the idle
# fill-in (the switch QUILLMERE_DISABLE_THUMB_BACKFILL unset). Recognition is unavailable here
# (model files that fail their checks stand in for models not yet downloaded), so each backfill
# ends at once and what follows is the fill-in's own choice: a small gap is left alone, a gap of
# 50 or more photos gets a generation run. Its 600-second interval holds within one process, so
# each choice gets a start of its own.
FP="$WORK/fill"
FD="$WORK/F/data/quillmere"
mkdir -p "$FP" "$FD/models"
convert -size 1024x768 'xc:rgb(120,90,60)' -attenuate 0.15 +noise Gaussian -quality 92 "$FP/f0.jpg"
# Copies told apart by a few bytes after the image's end: 56 photos for one encode.
for i in $(seq 1 55); do { cat "$FP/f0.jpg"; printf 'copy %d' "$i"; } >"$FP/f$i.jpg"; done
FILL=56
head -c 1000000 /dev/zero >"$FD/models/ch_PP-OCRv4_det_infer.onnx"
head -c 1000000 /dev/zero >"$FD/models/ch_PP-OCRv4_rec_infer.onnx"
head -c 10000 /dev/zero >"$FD/models/ppocr_keys_v1.txt"
printf '{"image_dirs":["%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$FP" >"$FD/config.json"
fill_thumbs() { find "$FD/thumbnails" -maxdepth 1 -name 'v3_*.jpg' ! -name '*_tiny.jpg' 2>/dev/null | wc -l; }
# Asked again on every look of a wait (a "$(fill_thumbs)" argument would be counted once, before it).
all_fill_thumbs() { test "$(fill_thumbs)" = "$FILL"; }
# The line number of the first log line holding TEXT (0 when none).
line_of() { grep -nF -- "$1" "$F_DIR/err.txt" | head -n1 | cut -d: -f1 | grep . || echo 0; }
fill_state_is() { ipc "$F_PORT" f get_thumbnail_gen_state '{}' | grep -qF "$1"; }

check "a server for the fill-in starts" start_serve F QUILLMERE_IPC_TOKEN=f QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1
ipc "$F_PORT" f notify_ui_ready '{}' >/dev/null
indexed="$(curl -s -m 240 -H 'Authorization: Bearer f' -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$F_PORT/ipc/embed_images_stream")"
check "the folder is indexed" test "$indexed" = '{"status":"started"}'
photo_rows() { test "$(ipc "$F_PORT" f get_photo_total '{}')" = "200 $FILL"; }
check "every photo has a row" wait_for 60 photo_rows
check "indexing made every thumbnail" wait_for 120 all_fill_thumbs
kill -TERM "$F_PID"
check "that server exits" wait_gone "$F_PID" 30

check "with text recognition on, the server starts again" \
  start_serve F QUILLMERE_IPC_TOKEN=f QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1 QUILLMERE_DISABLE_OCR_BACKFILL=0
check "the fill-in leaves a small gap alone" \
  wait_log "$F_DIR/err.txt" "自动补齐跳过：照片总数=$FILL 磁盘缩略图=$FILL 缺口=0（阈值 50）" 60
check "... after the text-recognition backfill ended" \
  test "$(line_of '[OcrSearch] 整库 OCR 回填开始')" -gt 0 -a "$(line_of '[OcrSearch] 整库 OCR 回填开始')" -lt "$(line_of '自动补齐跳过：照片总数=')"
check "... and starts no run" bash -c "! grep -qF '开始空闲自动补齐' '$F_DIR/err.txt'"
check "the thumbnails are cleared" grep -q '^200 [1-9][0-9]*$' <<<"$(ipc "$F_PORT" f clear_thumbnail_cache '{}')"
fill_cache_empty() { ipc "$F_PORT" f get_thumbnail_cache_stats '{}' | grep -qF '"count":0,"size_bytes":0,"purging":false'; }
check "... and purged" wait_for 60 fill_cache_empty
kill -TERM "$F_PID"
check "that server exits too" wait_gone "$F_PID" 30

check "the server starts a third time" \
  start_serve F QUILLMERE_IPC_TOKEN=f QUILLMERE_MODEL_DIR= QUILLMERE_DEBUG=1 QUILLMERE_DISABLE_OCR_BACKFILL=0
check "the fill-in finds every thumbnail missing and runs" \
  wait_log "$F_DIR/err.txt" "[Thumbnail] 检测到 $FILL/$FILL 张照片缺少缩略图，开始空闲自动补齐" 60
check "... after the text-recognition backfill ended" \
  test "$(line_of '[OcrSearch] 整库 OCR 回填开始')" -gt 0 -a "$(line_of '[OcrSearch] 整库 OCR 回填开始')" -lt "$(line_of '开始空闲自动补齐')"
check "its run ends done" wait_for 240 fill_state_is '"status":"done"'
check "... with counters that add up" fill_state_is "\"generated\":$FILL,\"completed\":$FILL"
check "... and every thumbnail made" wait_for 30 all_fill_thumbs
kill -TERM "$F_PID"
check "the last server exits" wait_gone "$F_PID" 30
finish
