#!/usr/bin/env bash
# Text recognition through a running quillmere --serve with the real PP-OCRv4 models (no CLIP
# model): a library of one receipt and blank pages is indexed; on-demand recognition reads the
# receipt's lines and refuses a path outside the library; text search finds it by a whole
# token and by the substring fallback; the whole-library backfill runs to "done" with its
# state on /events, and a second run is cancelled; a worker killed mid-request is survived; a
# SIGTERM during a third run ends it, the workers and the process within the exit's wait.
# Usage: ocr_e2e.sh QUILLMERE_BIN FIXTURE_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS" "$WORK/O/data/quillmere"
cp "$FIXTURES/receipt.jpg" "$PHOTOS/receipt.jpg"
# Enough photos that a run still reads when a cancel sent right after its start arrives.
BLANKS=35
PHOTO_COUNT=$((BLANKS + 1))
for i in $(seq 1 "$BLANKS"); do cp "$FIXTURES/blank.jpg" "$PHOTOS/blank_$i.jpg"; done
# Automatic indexing off: each of its batches would start the whole-library recognition beside
# the runs this script starts, cancels and counts itself.
printf '{"image_dirs":["%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$PHOTOS" >"$WORK/O/data/quillmere/config.json"
RECEIPT="$PHOTOS/receipt.jpg"

json() { /usr/bin/python3 -c "import json,sys; d=json.loads(sys.stdin.read().split(' ',1)[1]); print($1)"; }
texts() { json "[l['text'] for l in d]"; }
call() { ipc "$O_PORT" o "$@"; }
# The state watch's messages since the last mark_events: an earlier run's end must not pass for
# the end of the run a check has just started.
EVENTS_MARK=0
mark_events() { EVENTS_MARK="$(wc -l <"$WORK/events")"; }
backfill_status() {
  tail -n +"$((EVENTS_MARK + 1))" "$WORK/events" | grep -F 'bridge:watch:OcrBackfillState' -A1 |
    grep -F "\"status\":\"$1\"" >/dev/null
}
runs_started() { grep -c '整库 OCR 回填开始' "$O_DIR/err.txt"; }
# Starts a run of its own: a start while the last run is still ending is ignored, so it asks
# again until the log shows a new run.
# The cancel that follows must meet the run while it reads: the new run is looked for at once.
RUNS_BEFORE=0
new_run_logged() { test "$(runs_started)" -gt "$RUNS_BEFORE"; }
start_own_run() {
  RUNS_BEFORE="$(runs_started)"
  for _ in $(seq 1 60); do
    call start_ocr_backfill '{}' >/dev/null
    wait_for 1 new_run_logged && return 0
  done
  return 1
}

check "server starts" start_serve O QUILLMERE_IPC_TOKEN=o QUILLMERE_MODEL_DIR= QUILLMERE_DISABLE_OCR_BACKFILL=0
call notify_ui_ready '{}' >/dev/null
indexed="$(curl -s -m 200 -H 'Authorization: Bearer o' -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$O_PORT/ipc/embed_images_stream")"
check "the library is indexed" test "$indexed" = '{"status":"started"}'
photo_rows() { test "$(call get_photo_total '{}')" = "200 $PHOTO_COUNT"; }
check "every photo has a row" wait_for 60 photo_rows
check "events subscribed" events_stream "$O_PORT" o "$WORK/events" 280
# Indexing ends with a whole-library run of its own: the checks below start, count and cancel
# their own runs, so that one has to be over first (every photo read, the run's flag down).
first_run_over() {
  [[ "$(call get_ocr_status '{}')" == *'"remaining":0}' ]] &&
    [[ "$(call get_ocr_backfill_state '{}')" == *'"running":false'* ]]
}
check "the run that indexing starts reads every photo" wait_for 240 first_run_over

# The first reading waits for a worker to load the real models; on a loaded machine it may pass
# the worker's time limit, and the replaced worker is asked again (bounded).
for _ in 1 2 3 4; do
  read_receipt="$(curl -s -m 150 -w ' %{http_code}' -H 'Authorization: Bearer o' -H 'Content-Type: application/json' \
    -d "{\"path\":\"$RECEIPT\"}" "http://127.0.0.1:$O_PORT/ipc/extract_ocr_on_demand")"
  code="${read_receipt##* }"
  read_receipt="$code ${read_receipt% *}"
  [[ "$code" == 200 || "$read_receipt" != *超时* ]] && break
done
check "on demand reads the receipt's lines top to bottom" \
  test "$(texts <<<"$read_receipt")" = "['扫描收据', 'Total 128.50', 'Hello World']"
check "a path outside the library is refused" test "$(call extract_ocr_on_demand '{"path":"/etc/hostname"}' | cut -c1-3)" = 422
check "the lines are stored" test "$(call get_photo_texts "{\"path\":\"$RECEIPT\"}" | texts)" = "['扫描收据', 'Total 128.50', 'Hello World']"
check "search finds a whole token" test "$(call search_by_text '{"keyword":"World"}' | json "[(h['path'], h['matchedText']) for h in d]")" = "[('$RECEIPT', 'Hello World')]"
check "search falls back to a substring for a lone ideograph" test "$(call search_by_text '{"keyword":"扫"}' | json "[h['matchedText'] for h in d]")" = "['扫描收据']"
check "several words are each found, in any order" test "$(call search_by_text '{"keyword":"world hello"}' | json "[h['matchedText'] for h in d]")" = "['Hello World']"
check "a part of a word is no token" test "$(call search_by_text '{"keyword":"Wor"}')" = "200 []"

# The receipt and the blank photos (a row with no line each) have been read.
check "clearing counts every photo read" test "$(call clear_ocr_data '{}')" = "200 $PHOTO_COUNT"
mark_events
check "the backfill starts" test "$(call start_ocr_backfill '{}')" = "200 null"
check "it runs to done on the state watch" wait_for 240 backfill_status done
check "every photo is done" test "$(call get_ocr_status '{}')" = '200 {"available":true,"totalPhotos":'"$PHOTO_COUNT"',"ocrDone":'"$PHOTO_COUNT"',"remaining":0}'
check "the backfill found the receipt" test "$(call search_by_text '{"keyword":"Total"}' | json "len(d)")" = 1

# A run may still be read through before a cancel arrives on a loaded machine: a run that ends
# done met no cancel, and the next one is cancelled instead (a few tries at most).
run_ended() { backfill_status cancelled || backfill_status done; }
CANCEL_ANSWER=""
cancel_a_run() {
  for _ in 1 2 3 4 5; do
    call clear_ocr_data '{}' >/dev/null
    mark_events
    start_own_run || return 1
    CANCEL_ANSWER="$(call cancel_ocr_backfill '{}')"
    wait_for 120 run_ended || return 1
    backfill_status cancelled && return 0
  done
  return 1
}
check "a run cancelled while it reads ends cancelled" cancel_a_run
check "cancel answers null" test "$CANCEL_ANSWER" = "200 null"

call clear_ocr_data '{}' >/dev/null
curl -s -m 60 -o "$WORK/killed" -H 'Authorization: Bearer o' -H 'Content-Type: application/json' \
  -d "{\"path\":\"$RECEIPT\"}" "http://127.0.0.1:$O_PORT/ipc/extract_ocr_on_demand" &
pending=$!
PIDS+=("$pending")
workers() { pgrep -P "$O_PID" -f -- '--ocr-worker' || true; }
some_workers() { test -n "$(workers)"; }
check "workers are running" wait_for 30 some_workers
for w in $(workers); do kill -KILL "$w"; done
wait "$pending"
recovered=""
# Bounded: a replacement loads the real models first, which on a loaded machine can take longer
# than an answer or two.
end=$((SECONDS + 90))
while ((SECONDS < end)); do
  r="$(call extract_ocr_on_demand "{\"path\":\"$RECEIPT\"}")"
  if [[ "$(texts <<<"$r" 2>/dev/null)" == "['扫描收据', 'Total 128.50', 'Hello World']" ]]; then recovered=1; break; fi
  sleep 0.3
done
check "a killed worker is replaced and reads again" test -n "$recovered"
check "no zombie workers" test -z "$(ps -o stat= --ppid "$O_PID" | grep Z)"
# The exit while a run is reading: the backfill and the workers stop at once, within the
# exit's wait, instead of finishing their photos after the window has gone.
call clear_ocr_data '{}' >/dev/null
check "a third run started" start_own_run
last_workers="$(workers)"
kill -TERM "$O_PID"
check "exits after SIGTERM" wait_gone "$O_PID" 30
check "every task stopped within the exit's wait" grep -qF '[Exit] All tasks stopped gracefully' "$O_DIR/err.txt"
workers_gone() { for w in $last_workers; do kill -0 "$w" 2>/dev/null && return 1; done; return 0; }
check "its workers end with it" wait_for 5 workers_gone
finish
