#!/usr/bin/env bash
# quillmere --serve with the tiny models indexes a generated photo folder through
# embed_images_stream: the progress texts reach the UI's channel, the embed-progress event and
# the IndexState watch; every photo gets a row and a vector; the folder's status is recounted;
# a second run finds nothing new.
# Usage: indexing_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS/trip" "$WORK/I/data/quillmere/models"
for i in 1 2 3 4 5 6; do
  convert -size 800x600 xc:"rgb($((i * 40)),90,$((250 - i * 30)))" -attenuate 0.4 +noise Gaussian \
    "$PHOTOS/$([[ $i -gt 3 ]] && echo trip/)p$i.jpg"
done
printf 'tiny' >"$PHOTOS/too-small.jpg"  # under the minimum size: never indexed
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/I/data/quillmere/models/"
printf '{"image_dirs": ["%s"]}' "$PHOTOS" >"$WORK/I/data/quillmere/config.json"

check "instance starts" start_serve I QUILLMERE_IPC_TOKEN=i QUILLMERE_MODEL_DIR=
ipc "$I_PORT" i notify_ui_ready '{}' >/dev/null
# Every server of these scripts runs with the governor that never yields (lib.sh).
check "the steady governor's thresholds are read" \
  test "$(ipc "$I_PORT" i get_governor_config '{}')" = '200 {"cpu_threshold":2.0,"memory_threshold":2.0}'
check "models ready" wait_log "$I_DIR/err.txt" "[MlService] Models loaded, service ready" 120
check "event stream open" events_stream "$I_PORT" i "$WORK/events.txt" 300

check "prescan counts the photos" grep -q '"total_photos":6' <<<"$(ipc "$I_PORT" i prescan_dir "{\"dir\":\"$PHOTOS\"}")"
run_index() {
  curl -s -m 280 -H "Authorization: Bearer i" -H 'Content-Type: application/json' \
    -d '{"onProgress":{"__channel__":7}}' "http://127.0.0.1:$I_PORT/ipc/embed_images_stream"
}
check "the first run answers started" test "$(run_index)" = '{"status":"started"}'
check "embed-progress carries the summary" wait_log "$WORK/events.txt" '"status":"索引完成 (扫描 6 张, 新增 6 张)"' 10
# The stream is written on its own thread: what was sent before the answer may reach it after.
check "the channel gets the closing value" wait_log "$WORK/events.txt" '"status":"索引完成，新增 6 张"' 10
check "the channel gets the recognize values" grep -qF '"phase":"recognize"' "$WORK/events.txt"
check "the IndexState watch counts the library" wait_log "$WORK/events.txt" '"db_count":6' 10
check "every photo has one row" test "$(ipc "$I_PORT" i get_dir_stats "{\"dirs\":[\"$PHOTOS\"]}")" = "200 [{\"dir\":\"$PHOTOS\",\"count\":6}]"
check "every photo has a vector" test "$(sqlite3 "$I_DIR/data/quillmere/photo_db.sqlite" 'SELECT COUNT(*) FROM photos WHERE has_embedding = 1')" = 6
check "the checkpoint is gone after a complete run" test ! -e "$I_DIR/data/quillmere/embed_checkpoint"
# The folder's status is recounted from the disk and the library once the run is over.
wait_sources() {  # wait_sources PATTERN SECONDS
  local end=$((SECONDS + $2))
  until ipc "$I_PORT" i sync_get_sources '{}' | grep -qE -- "$1"; do
    ((SECONDS >= end)) && return 1
    sleep 0.2
  done
}
check "the folder's status is recounted after the run" \
  wait_sources '"status":"done","total":6,"indexed":6,"thumbnails":6,"last_scan_at":[0-9]+,"stopped_manually":false,"error":null,"reachable":true' 60
check "the IndexState getter counts the library" grep -qF '"db_count":6' <<<"$(ipc "$I_PORT" i get_index_state '{}')"
check "thumbnails were made through the queue" test "$(ls "$I_DIR/data/quillmere/thumbnails" | grep -c '^v3_.*[0-9a-f]\.jpg$')" -ge 6

check "the second run answers started" test "$(run_index)" = '{"status":"started"}'
check "the second run finds nothing new" wait_log "$WORK/events.txt" '"status":"索引完成（共 6 张，无新增）"' 10
check "the second run's closing value" wait_log "$WORK/events.txt" '"status":"索引完成，新增 0 张"' 10
check "stop answers stopping" test "$(ipc "$I_PORT" i stop_embed '{}')" = '200 {"stopping":true}'
kill -TERM "$I_PID"
check "exits on SIGTERM" wait_gone "$I_PID" 30
finish
