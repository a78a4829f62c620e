#!/usr/bin/env bash
# The crash suite: quillmere --serve is killed at chosen points of its multi-step writes (the
# fault points armed by QUILLMERE_TEST_KILL_AT) and with kill -9 while a road's work is provably
# under way (some of it done, some left, both read from the state the kill left), started
# again, and its library compared with a clean run of the same photos (library_check.py: both
# databases' integrity, each photo once on its own vector bit for bit, the vec.f16 shape, whole
# thumbnails, JSON files that parse). The state each kill left is checked too, on a copy taken
# before the restart repairs it. A start with the settings file gone, emptied or unreadable
# keeps every photo and what the user made for it. One line per kill says whether it was survived.
# Usage: crash_recovery.sh QUILLMERE_BIN TINY_CLIP_DIR GROUP   (GROUP: indexing | thumbnails | removal)
source "$(dirname "$0")/../e2e/lib.sh"
MODELS="$2"
GROUP="$3"
CHECK="$(cd "$(dirname "$0")" && pwd)/library_check.py"
A="$WORK/photos/A"
B="$WORK/photos/B"
mkdir -p "$A" "$B"
photo() { convert -size 1024x768 xc:"$2" -attenuate 0.4 +noise Gaussian -quality 92 "$1"; }
for i in $(seq 1 12); do photo "$A/a$i.jpg" "rgb($((i * 20)),$((200 - i * 12)),90)"; done
for i in $(seq 1 6); do photo "$B/b$i.jpg" "rgb(90,$((i * 30)),$((220 - i * 25)))"; done

# fresh NAME FOLDERS...: a data folder with the tiny models and the folders as its settings.
# Automatic indexing stays off: each kill below aims at one road, not at the watcher's.
fresh() {
  local data="$WORK/$1/data/quillmere"
  shift
  mkdir -p "$data/models"
  cp "$MODELS/image_encoder_dml.onnx" "$MODELS/text_encoder.onnx" "$MODELS/vocab.txt" "$data/models/"
  settings "$data" "$@"
}
settings() {  # settings DATA FOLDERS...
  local data="$1" list=""
  shift
  for f in "$@"; do list+="${list:+,}\"$f\""; done
  printf '{"image_dirs":[%s],"auto_index_enabled":false,"auto_index_default_applied":true}' "$list" >"$data/config.json"
}
serve() {  # serve NAME [ENV=VALUE ...]: starts it, waits for its models
  local name="$1"
  shift
  start_serve "$name" QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= QUILLMERE_EMBED_BATCH=4 "$@" || return 1
  local port="${name}_PORT" dir="${name}_DIR"
  local ready
  ready="$(ipc "${!port}" t notify_ui_ready '{}')"
  [[ $ready == "200 null" ]] || echo "note: $name: notify_ui_ready answered: $ready" >&2
  wait_log "${!dir}/err.txt" "[MlService] Models loaded, service ready" 120
}
long() {  # long NAME COMMAND JSON: a command that answers at its end (or never, when killed)
  local port="${1}_PORT"
  curl -s -m 280 -H 'Authorization: Bearer t' -H 'Content-Type: application/json' -d "$3" \
    "http://127.0.0.1:${!port}/ipc/$2"
}
stop() {  # stop NAME: the graceful exit
  local pid="${1}_PID"
  kill -TERM "${!pid}" 2>/dev/null
  wait_gone "${!pid}" 60
}
killed() {  # killed NAME: kill -9 now
  local pid="${1}_PID"
  kill -KILL "${!pid}" 2>/dev/null
  wait_gone "${!pid}" 30
}
reindex() {  # reindex NAME: a full scan to its end; the start-up resume may be running one already
  local end=$((SECONDS + 120))
  until [[ "$(long "$1" embed_images_stream '{}')" != *索引任务已在运行中* ]]; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
thumbnails_made() {  # thumbnails_made NAME: every missing thumbnail made by a generation run
  long "$1" start_thumbnail_generation '{}' >/dev/null
}

fresh REF "$A" "$B"
check "the clean run starts" serve REF
check "the clean run indexes" test "$(long REF embed_images_stream '{}')" = '{"status":"started"}'
thumbnails_made REF
check "the clean run stops" stop REF
REF_DATA="$WORK/REF/data/quillmere"
check "the clean run has every photo" test "$(sqlite3 "$REF_DATA/photo_db.sqlite" 'SELECT COUNT(*) FROM photos WHERE has_embedding = 1')" = 18

KILLS=0
SURVIVED=0
RESULTS=()
# verdict LABEL NAME [checker args]: the library of NAME against the clean run.
verdict() {
  local label="$1" name="$2"
  shift 2
  KILLS=$((KILLS + 1))
  if /usr/bin/python3 "$CHECK" "$WORK/$name/data/quillmere" "$REF_DATA" "$@"; then
    SURVIVED=$((SURVIVED + 1))
    RESULTS+=("survived: $label")
    echo "ok: kill survived: $label"
  else
    RESULTS+=("LOST: $label")
    fail "kill survived: $label"
  fi
}
reached() {  # reached NAME POINT: the first start died at the point
  local dir="${1}_DIR"
  grep -qF "quillmere: fault point $2 reached" "${!dir}/err-killed.txt"
}
keep_log() { local dir="${1}_DIR"; cp "${!dir}/err.txt" "${!dir}/err-killed.txt"; }

# as_killed NAME: the data folder as the kill left it, copied before the restart repairs it
# (into $WORK/NAME-at-kill), must hold together on its own.
as_killed() {
  local copy="$WORK/$1-at-kill"
  rm -rf "$copy"
  cp -a "$WORK/$1/data/quillmere" "$copy"
  check "$1: the state the kill left holds together" /usr/bin/python3 "$CHECK" --as-killed "$copy"
}

# Each road's work as "DONE TOTAL": photos with a vector, thumbnails made, photos read for text.
# The first form reads a live server's data folder (NAME), the "_in" form a folder (the copy).
indexed_in() { echo "$(sqlite3 "$1/photo_db.sqlite" 'SELECT COUNT(*) FROM photos WHERE has_embedding = 1' 2>/dev/null) 18"; }
thumbnails_in() { echo "$(find "$1/thumbnails" -name 'v3_*.jpg' 2>/dev/null | wc -l) 18"; }
texts_in() { echo "$(sqlite3 "$1/photo_db.sqlite" 'SELECT COUNT(DISTINCT path) FROM photo_texts' 2>/dev/null) 18"; }
indexed_of() { indexed_in "$WORK/$1/data/quillmere"; }
thumbnails_of() { thumbnails_in "$WORK/$1/data/quillmere"; }
texts_of() {  # the text pass's own count: it writes its photos' rows a batch at a time
  local port="${1}_PORT"
  ipc "${!port}" t get_ocr_backfill_state '{}' | sed -n 's/^200 .*"done":\([0-9]*\),"total":\([0-9]*\).*/\1 \2/p'
}
under_way() {  # under_way "DONE TOTAL": some of the work done and some left
  local done total
  read -r done total <<<"$1"
  [[ $done =~ ^[0-9]+$ && $total =~ ^[0-9]+$ ]] && ((done > 0 && done < total))
}
# kill_in_flight NAME PROBE: kill -9 as soon as PROBE NAME says the work is under way (120 s at most).
kill_in_flight() {
  local end=$((SECONDS + 120)) seen
  while ((SECONDS < end)); do
    seen="$($2 "$1")"
    if under_way "$seen"; then
      killed "$1"
      echo "$1: killed with $seen done"
      return 0
    fi
    sleep 0.02
  done
  echo "$1: never under way (last: $seen)" >&2
  killed "$1"
  return 1
}
# left_at_kill NAME PROBE_IN: the copy of what the kill left still had work to do.
left_at_kill() {
  local seen
  seen="$($2 "$WORK/$1-at-kill")"
  echo "$1: at the kill $seen"
  local done total
  read -r done total <<<"$seen"
  [[ $done =~ ^[0-9]+$ ]] && ((done < total))
}

index_kill() {  # index_kill NAME POINT|in-flight
  local name="$1" point="$2"
  fresh "$name" "$A" "$B"
  if [[ $point == in-flight ]]; then
    # The duty cycle paces the batches, so the kill comes between some written and the rest.
    serve "$name" QUILLMERE_BG_DUTY=0.15 || { fail "$name starts"; return; }
    long "$name" embed_images_stream '{}' >/dev/null &
    check "$name: killed while the photos were being indexed" kill_in_flight "$name" indexed_of
    as_killed "$name"
    check "$name: photos were left to index at the kill" left_at_kill "$name" indexed_in
  else
    serve "$name" QUILLMERE_TEST_KILL_AT="$point" || { fail "$name starts"; return; }
    long "$name" embed_images_stream '{}' >/dev/null
    local pid="${name}_PID"
    wait_gone "${!pid}" 30 || killed "$name"  # a point not reached leaves it running
    keep_log "$name"
    check "$name died at $point" reached "$name" "$point"
    as_killed "$name"
  fi
  serve "$name" || { fail "$name starts again"; return; }
  reindex "$name" || fail "$name indexes again"
  thumbnails_made "$name"
  stop "$name"
  verdict "indexing, $point" "$name" --thumbnails all
}

removal_kill() {  # removal_kill NAME POINT: folder A removed from an indexed library
  local name="$1" point="$2"
  mkdir -p "$WORK/$name"
  cp -a "$WORK/REF/data" "$WORK/$name/"
  serve "$name" QUILLMERE_TEST_KILL_AT="$point" || { fail "$name starts"; return; }
  local port="${name}_PORT" pid="${name}_PID"
  # The settings lose the folder first, as the folder settings save the list before the removal.
  ipc "${!port}" t sync_set_settings "{\"data\":{\"image_dirs\":[\"$B\"]}}" >/dev/null
  ipc "${!port}" t delete_dir_index "{\"dir\":\"$A\"}" >/dev/null
  wait_gone "${!pid}" 30 || killed "$name"  # a point not reached leaves it running
  keep_log "$name"
  check "$name died at $point" reached "$name" "$point"
  as_killed "$name"
  serve "$name" || { fail "$name starts again"; return; }
  local total
  total="$(ipc "${!port}" t get_photo_total '{}')"
  check "$name counts the photos left at once (answered: $total)" test "$total" = "200 6"
  stop "$name"
  verdict "folder removal, $point" "$name" --under "$B"
}

# settings_kill NAME: killed after the folder settings saved the list without folder A and before
# the removal ran; the next start takes A's photos out (a folder of the settings keeps its own).
settings_kill() {
  local name="$1"
  mkdir -p "$WORK/$name"
  cp -a "$WORK/REF/data" "$WORK/$name/"
  serve "$name" || { fail "$name starts"; return; }
  local port="${name}_PORT"
  ipc "${!port}" t sync_set_settings "{\"data\":{\"image_dirs\":[\"$B\"]}}" >/dev/null
  killed "$name"
  as_killed "$name"
  serve "$name" || { fail "$name starts again"; return; }
  photos_left() { test "$(ipc "${!port}" t get_photo_total '{}')" = "200 6"; }
  check "$name: the next start takes the removed folder's photos out" wait_for 60 photos_left
  stop "$name"
  verdict "folder removal, killed before it ran" "$name" --under "$B"
}

# settings_reset NAME HOW: a start with the settings file gone (a reset, a sync tool, a restored
# home folder), emptied, unreadable or without the folder list, after the user tagged, rated,
# favourited and put photos in an album: no photo goes, and nothing made for one.
settings_reset() {
  local name="$1" how="$2"
  mkdir -p "$WORK/$name"
  cp -a "$WORK/REF/data" "$WORK/$name/"
  local data="$WORK/$name/data/quillmere"
  sqlite3 "$data/photo_db.sqlite" "INSERT INTO tags(name, path) SELECT '杭州之旅', path FROM photos;
    INSERT INTO favorites(path) SELECT path FROM photos WHERE path LIKE '%/B/%';
    UPDATE photos SET rating = 4; INSERT INTO albums(id, name) VALUES ('trip', 'Trip');
    INSERT INTO album_photos(album_id, path, idx) SELECT 'trip', path, rowid FROM photos;"
  local facts="SELECT (SELECT COUNT(*) FROM photos) || ' ' || (SELECT COUNT(*) FROM tags) || ' ' ||
    (SELECT COUNT(*) FROM favorites) || ' ' || (SELECT COUNT(*) FROM photos WHERE rating = 4) || ' ' ||
    (SELECT COUNT(*) FROM album_photos)"
  local before
  before="$(sqlite3 "$data/photo_db.sqlite" "$facts")"
  case "$how" in
    missing) rm -f "$data/config.json" ;;
    empty) : >"$data/config.json" ;;
    unreadable) printf '{"image_dirs":["%s",' "$A" >"$data/config.json" ;;
    without-folders) printf '{"auto_index_enabled":false,"auto_index_default_applied":true}' >"$data/config.json" ;;
  esac
  cp "$data/config.json" "$WORK/$name-settings" 2>/dev/null
  serve "$name" || { fail "$name starts"; return; }
  local dir="${name}_DIR" port="${name}_PORT"
  looked() { grep -qE '\[Resume\] (18 张照片不在任何来源文件夹下|读取设置失败)' "${!dir}/err.txt"; }
  check "$name ($how settings): the start-up resume has looked at the library" wait_for 150 looked
  check "$name ($how settings): every photo is still listed" test "$(ipc "${!port}" t get_photo_total '{}')" = "200 18"
  stop "$name"
  check "$name ($how settings): photos, tags, favourites, ratings, album entries stay ($before)" \
    test "$(sqlite3 "$data/photo_db.sqlite" "$facts")" = "$before"
  if [[ $how == empty || $how == unreadable ]]; then
    # The user's only copy of their settings is never replaced; the library check reads the rest.
    check "$name: the $how settings file is left as it was" cmp -s "$data/config.json" "$WORK/$name-settings"
    rm -f "$data/config.json"
  fi
  verdict "a start with the settings file $how" "$name"
}

flight_kill_of() {  # flight_kill_of NAME COMMAND PROBE ENV...: a run killed while under way
  local name="$1" command="$2" probe="$3"
  shift 3
  mkdir -p "$WORK/$name"
  cp -a "$WORK/REF/data" "$WORK/$name/"
  rm -rf "$WORK/$name/data/quillmere/thumbnails"
  serve "$name" QUILLMERE_BG_DUTY=0.15 "$@" || { fail "$name starts"; return; }
  long "$name" "$command" '{}' >/dev/null &
  check "$name: killed while $command was under way" kill_in_flight "$name" "${probe}_of"
  as_killed "$name"
  check "$name: work was left at the kill" left_at_kill "$name" "${probe}_in"
  serve "$name" || { fail "$name starts again"; return; }
  thumbnails_made "$name"
  stop "$name"
  verdict "$command, kill -9 while under way" "$name" --thumbnails all
}

# stop_run_kill NAME: a thumbnail generation stopped, the cache cleared, a second one started and
# killed while it runs; the restart alone (no new generation run) must finish what the queue held, since the
# killed run had queued every photo before it showed "processing".
stop_run_kill() {
  local name="$1"
  mkdir -p "$WORK/$name"
  cp -a "$WORK/REF/data" "$WORK/$name/"
  rm -rf "$WORK/$name/data/quillmere/thumbnails"
  serve "$name" QUILLMERE_BG_DUTY=0.15 || { fail "$name starts"; return; }
  local port="${name}_PORT"
  processing() { ipc "${!port}" t get_thumbnail_gen_state '{}' | grep -qF '"status":"processing"'; }
  long "$name" start_thumbnail_generation '{}' >"$WORK/$name-run1" &
  wait_for 60 processing || { fail "$name: the first run is under way"; return; }
  ipc "${!port}" t stop_thumbnail_generation '{}' >/dev/null
  wait_for 60 test -s "$WORK/$name-run1" || { fail "$name: the stopped run ends"; return; }
  # Every thumbnail missing again (the stopped run's last batches may have made the rest), so
  # the second run is still queued work when the kill comes.
  ipc "${!port}" t clear_thumbnail_cache '{}' >/dev/null
  long "$name" start_thumbnail_generation '{}' >/dev/null &
  wait_for 60 processing || { fail "$name: the second run is under way"; return; }
  killed "$name"
  as_killed "$name"
  local data="$WORK/$name/data/quillmere"
  echo "$name: at the kill $(sqlite3 "$data/tasks.db" "SELECT state || ':' || key FROM tasks" | tr '\n' ' ')"
  serve "$name" || { fail "$name starts again"; return; }
  queue_empty() { test "$(sqlite3 "$data/tasks.db" 'SELECT COUNT(*) FROM tasks' 2>/dev/null)" = 0; }
  wait_for 180 queue_empty || fail "$name: the queue finishes after the restart"
  stop "$name"
  verdict "thumbnail generation stopped, run again and killed" "$name" --thumbnails all
}

case "$GROUP" in
  indexing)
    n=0
    for point in index.vectors_appended index.vectors_replaced index.rows_numbered in-flight; do
      index_kill "I$((n++))" "$point"
    done
    flight_kill_of T0 start_thumbnail_generation thumbnails
    # Text recognition with the real models staged beside the executable.
    flight_kill_of O0 start_ocr_backfill texts QUILLMERE_DISABLE_OCR_BACKFILL=0
    ;;
  thumbnails)
    for n in 1 2 3; do stop_run_kill "T$n"; done
    ;;
  removal)
    n=0
    for point in removal.noted removal.vectors_dead compaction.temp_written compaction.renumbered \
      compaction.swapped removal.before_rows removal.rows_dropped; do
      removal_kill "R$((n++))" "$point"
    done
    settings_kill S0
    n=0
    for how in missing empty unreadable without-folders; do settings_reset "C$((n++))" "$how"; done
    ;;
  *) fail "unknown group $GROUP" ;;
esac
echo "kills survived: $SURVIVED of $KILLS"
printf '  %s\n' "${RESULTS[@]}"
finish
